#include "internal/resolve/lookup.h"

#include <algorithm>
#include <string>

#include "internal/proc/environment.h"
#include "internal/proc/run.h"

namespace korvantile::resolve {
namespace {

// What the resolver may print: a line per address and socket type.
constexpr std::size_t kOutputLimit = 64 << 10;

// Host names, and address literals (hex digits, ":" and "." for IPv6).
bool HostText(std::string_view host) {
  if (host.empty() || host.size() > 255 || host.front() == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
  });
}

}  // namespace

std::vector<netaddr::Addr> LookupHost(std::string_view host, std::chrono::milliseconds limit,
                                      std::stop_token stop) {
  if (!HostText(host) || limit <= std::chrono::milliseconds::zero()) return {};
  proc::Spec spec;
  spec.program = "getent";
  spec.args = {"ahosts", "--", std::string(host)};
  spec.env = proc::MinimalEnvironment();
  spec.timeout = limit;
  spec.output_limit = kOutputLimit;
  auto ran = proc::Run(spec, std::move(stop));
  if (!ran || !ran->exit.Check()) return {};
  // "ADDRESS  STREAM name" and further lines for the other socket types.
  std::vector<netaddr::Addr> out;
  std::string_view rest = ran->out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    auto addr = netaddr::Addr::Parse(line.substr(0, line.find_first_of(" \t")));
    if (addr && std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
  }
  return out;
}

}  // namespace korvantile::resolve
