// The why verb: everything on record about one address or range: the
// published lists that block an address, every sanction of that exact value
// with its reason, duration, hits, report and stored evidence lines, and the
// active range bans covering the address.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "cmd/tavrik/verbs.h"
#include "config/values.h"
#include "internal/feed/list.h"
#include "internal/file/path.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/text/quote.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::tavrik {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

int64_t Ns(store::Time t) { return store::UnixSeconds(t) * kSecondNs; }
std::string Rfc3339(store::Time t) { return timefmt::FormatRFC3339(store::UnixSeconds(t)); }

// The value a word names: an address becomes its /32 or /128 (a 4-in-6
// address stays IPv6), a range loses the bits beyond its length.
struct Looked {
  netaddr::Prefix value;
  std::optional<netaddr::Addr> address;  // set when the word was one address
};

std::optional<Looked> LookUp(std::string_view word) {
  if (auto addr = netaddr::Addr::Parse(word)) {
    return Looked{netaddr::Prefix::Make(*addr, addr->BitLen()), *addr};
  }
  if (auto prefix = netaddr::Prefix::Parse(word)) return Looked{prefix->Masked(), std::nullopt};
  return std::nullopt;
}

std::string StatusText(const store::Sanction& s, int64_t now_ns) {
  if (!s.enforced) return "detected only, never enforced";
  if (Ns(s.end) > now_ns) return "active";
  if (!s.lifted_by.empty()) {
    std::string text = "lifted by " + Printable(s.lifted_by);
    if (!s.lift_reason.empty()) text += " (" + Printable(s.lift_reason) + ")";
    return text;
  }
  return "expired";
}

}  // namespace

std::string NeedLine(const store::Sanction& s) {
  if (s.need <= 0) return "";
  auto threshold = config::ParseThreshold(s.threshold);
  if (!threshold) return "";
  const std::string effective =
      fmt::format("{}/{}", s.need, config::FormatDuration(threshold->window));
  if (s.need < threshold->points) {
    const std::string prior =
        s.prior == 1 ? "1 earlier ban" : fmt::format("{} earlier bans", s.prior);
    return fmt::format(
        "repeat offender: threshold {} instead of {} ({} within the policy's memory)", effective,
        s.threshold, prior);
  }
  return fmt::format("trusted network: threshold {} instead of {}", effective, s.threshold);
}

int CmdWhy(store::Store& db, int64_t now_ns, const std::string& state_path,
           std::span<const std::string> words, bool reporting, Output& out) {
  if (words.size() != 1) {
    out.Error("usage: tavrik why <address|range>\n");
    return 2;
  }
  const std::string& word = words[0];
  const std::optional<Looked> looked = LookUp(word);
  if (!looked) {
    out.Error(fmt::format("tavrik: {} is not an address or a range\n", text::Quote(word)));
    return 2;
  }
  auto sanctions = db.SanctionsForValue(looked->value.ToString());
  if (!sanctions) {
    out.Error(fmt::format("tavrik: {}\n", sanctions.error().message()));
    return 1;
  }
  std::vector<store::Sanction> covering;
  if (looked->address) {
    auto ranges = db.RangesCovering(*looked->address, store::FromUnixSeconds(now_ns / kSecondNs));
    if (!ranges) {
      out.Error(fmt::format("tavrik: {}\n", ranges.error().message()));
      return 1;
    }
    covering = std::move(*ranges);
    const std::string received = file::JoinPath(file::DirName(state_path), "received");
    for (const std::string& list : feed::Covering(received, *looked->address)) {
      out.Print(fmt::format(
          "{}: blocked by the published list {} (a feed from the controller — no sanction, no "
          "expiry; edit the list on the controller to let it in)\n",
          word, Printable(list)));
    }
  }
  if (sanctions->empty() && covering.empty()) {
    out.Print(fmt::format("{}: no sanction on record\n", word));
    return 0;
  }
  for (const store::Sanction& s : *sanctions) {
    std::string rule = Printable(s.origin);
    if (!s.threshold.empty()) rule += " (" + Printable(s.threshold) + ")";
    out.Print(fmt::format("{} — {}, rule {}, ports {}\n", s.value.ToString(), StatusText(s, now_ns),
                          rule, Ports(s.ports)));
    if (const std::string need = NeedLine(s); !need.empty()) out.Print("  " + need + "\n");
    out.Print(fmt::format("  from {} to {}\n", Rfc3339(s.start), Rfc3339(s.end)));
    if (s.hits > 0 && s.last_hit != store::Time{}) {
      out.Print(fmt::format("  hits {}, last seen {} ({} ago)\n", s.hits, Rfc3339(s.last_hit),
                            Compact(now_ns - Ns(s.last_hit))));
    }
    const std::string_view reported = s.Reported();
    if (reported == "owed" && !reporting) {
      out.Print("  not reported — no reporting provider is set on this machine\n");
    } else if (reported == "owed") {
      out.Print("  owed a report — not sent (tavrik report sends the past)\n");
    } else if (reported == "sent") {
      out.Print(fmt::format("  reported at {}, abuse confidence now {}\n", Rfc3339(s.report_at),
                            s.report_score));
    } else if (reported == "refused") {
      out.Print(fmt::format("  report refused: {}\n", Printable(s.report_detail)));
    } else if (reported == "dup") {
      out.Print(
          fmt::format("  reported by this account already ({})\n", Printable(s.report_detail)));
    }
    auto evidence = db.EvidenceFor(s.id);
    if (!evidence) {
      out.Error(fmt::format("tavrik: reading evidence: {}\n", evidence.error().message()));
      continue;
    }
    for (const store::EvidenceLine& line : *evidence)
      out.Print("  | " + Printable(line.raw) + "\n");
    const auto kept = static_cast<int64_t>(evidence->size());
    if (kept > 0 && s.hits > kept) {
      out.Print(fmt::format("  … {} hits in total; the first {} lines are kept\n", s.hits, kept));
    }
  }
  for (const store::Sanction& r : covering) {
    out.Print(fmt::format("{} — active range ban covering {}, rule {}, ports {} (expires {})\n",
                          r.value.ToString(), word, Printable(r.origin), Ports(r.ports),
                          Human(Ns(r.end), now_ns)));
  }
  return 0;
}

}  // namespace korvantile::tavrik
