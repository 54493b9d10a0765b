// The why verb: everything on record about one address or range: the
// published lists that block an address, every sanction of that exact value
// with its reason, duration, hits, report and stored evidence lines, and the
// active range bans covering the address.
#include <algorithm>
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

namespace {

// How many sanctions inside a range the verb lists; `why` of one of them
// shows it in full.
constexpr size_t kWithinShown = 20;

// Whether the sanction is one the view holds in force at now: a covering
// range then takes the one line of an active range ban.
bool InForce(const store::Store& db, const store::Sanction& s, int64_t now_ns) {
  return s.enforced != db.IsDetectOnlyView() && Ns(s.start) <= now_ns && Ns(s.end) >= now_ns;
}

std::string RuleText(const store::Sanction& s) {
  std::string rule = Printable(s.origin);
  if (!s.threshold.empty()) rule += " (" + Printable(s.threshold) + ")";
  return rule;
}

// What follows a sanction's first line: why its threshold differed, its
// time, hits, report and stored evidence lines.
void PrintDetails(store::Store& db, const store::Sanction& s, int64_t now_ns, bool reporting,
                  Output& out) {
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
    return;
  }
  for (const store::EvidenceLine& line : *evidence) out.Print("  | " + Printable(line.raw) + "\n");
  const auto kept = static_cast<int64_t>(evidence->size());
  if (kept > 0 && s.hits > kept) {
    out.Print(fmt::format("  … {} hits in total; the first {} lines are kept\n", s.hits, kept));
  }
}

}  // namespace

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
  // Every sanction of the value or of a range around it, and of a range's
  // values inside it, whatever their state.
  auto covering = db.SanctionsCovering(looked->value);
  if (!covering) {
    out.Error(fmt::format("tavrik: {}\n", covering.error().message()));
    return 1;
  }
  store::Within within;
  if (!looked->address && !looked->value.IsSingleIP()) {
    auto inside = db.SanctionsWithin(looked->value, kWithinShown);
    if (!inside) {
      out.Error(fmt::format("tavrik: {}\n", inside.error().message()));
      return 1;
    }
    within = std::move(*inside);
  }
  if (looked->address) {
    const std::string received = file::JoinPath(file::DirName(state_path), "received");
    for (const std::string& list : feed::Covering(received, *looked->address)) {
      out.Print(fmt::format(
          "{}: blocked by the published list {} (a feed from the controller — no sanction, no "
          "expiry; edit the list on the controller to let it in)\n",
          word, Printable(list)));
    }
  }
  if (covering->empty() && within.total == 0) {
    out.Print(fmt::format("{}: no sanction on record\n", word));
    return 0;
  }
  // The value's own sanctions first, then the ranges around it.
  std::stable_partition(covering->begin(), covering->end(), [&](const store::Sanction& s) {
    return s.value.bits() == looked->value.bits();
  });
  for (const store::Sanction& s : *covering) {
    const bool own = s.value.bits() == looked->value.bits();
    if (!own && InForce(db, s, now_ns)) {
      out.Print(fmt::format("{} — active range ban covering {}, rule {}, ports {} (expires {})\n",
                            s.value.ToString(), word, Printable(s.origin), Ports(s.ports),
                            Human(Ns(s.end), now_ns)));
      continue;
    }
    out.Print(fmt::format("{} — {}{}, rule {}, ports {}\n", s.value.ToString(),
                          StatusText(s, now_ns), own ? "" : ", range covering " + word,
                          RuleText(s), Ports(s.ports)));
    PrintDetails(db, s, now_ns, reporting, out);
  }
  for (const store::Sanction& s : within.shown) {
    out.Print(fmt::format("{} — {}, inside {}, rule {}, ports {}{}\n", s.value.ToString(),
                          StatusText(s, now_ns), word, RuleText(s), Ports(s.ports),
                          InForce(db, s, now_ns) ? " (expires " + Human(Ns(s.end), now_ns) + ")"
                                                 : std::string()));
  }
  if (const auto more = within.total - static_cast<int64_t>(within.shown.size()); more > 0) {
    out.Print(fmt::format("… {} older {} inside {} not shown\n", more,
                          more == 1 ? "sanction" : "sanctions", word));
  }
  return 0;
}

}  // namespace korvantile::tavrik
