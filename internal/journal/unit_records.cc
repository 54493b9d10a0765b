#include "internal/journal/unit_records.h"

#include <array>

namespace korvantile::journal {
namespace {

// The unit types journalctl recognises at the end of a name; a name without
// one is a service.
constexpr std::array<std::string_view, 11> kUnitTypes = {
    ".service", ".socket", ".target", ".device", ".mount", ".automount",
    ".swap",    ".timer",  ".path",   ".slice",  ".scope",
};

std::string Canonical(std::string_view unit) {
  for (std::string_view type : kUnitTypes) {
    if (unit.ends_with(type)) return std::string(unit);
  }
  return std::string(unit) + ".service";
}

struct ShortLived {
  std::string_view unit;
  std::vector<std::string_view> identifiers;
};

// OpenSSH 9.8 and later run every connection in sshd-session, whose
// pre-authentication part is sshd-auth from 10.0; the listener is sshd.
// Debian names the unit ssh.service, with sshd.service as its alias.
const std::vector<ShortLived>& Table() {
  static const std::vector<ShortLived> table = {
      {"ssh.service", {"sshd", "sshd-session", "sshd-auth"}},
      {"sshd.service", {"sshd", "sshd-session", "sshd-auth"}},
  };
  return table;
}

}  // namespace

const std::vector<std::string_view>& ShortLivedIdentifiers(std::string_view unit) {
  static const std::vector<std::string_view> none;
  const std::string id = Canonical(unit);
  for (const ShortLived& s : Table()) {
    if (s.unit == id) return s.identifiers;
  }
  return none;
}

std::vector<std::string> UnitMatches(const std::string& unit) {
  const std::vector<std::string_view>& identifiers = ShortLivedIdentifiers(unit);
  if (identifiers.empty()) return {"-u", unit};
  std::vector<std::string> args = {"_SYSTEMD_UNIT=" + Canonical(unit), "+"};
  for (std::string_view ident : identifiers) {
    args.push_back("SYSLOG_IDENTIFIER=" + std::string(ident));
  }
  args.emplace_back("_UID=0");
  return args;
}

}  // namespace korvantile::journal
