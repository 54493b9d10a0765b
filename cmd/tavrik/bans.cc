// The bans and ranges verbs: the active bans soonest to end first, and the
// networks that hold the most active bans.
#include <set>
#include <string>

#include <fmt/format.h>

#include "cmd/tavrik/usage.h"
#include "cmd/tavrik/verbs.h"
#include "internal/columns/columns.h"
#include "internal/flags/flags.h"
#include "internal/text/quote.h"

namespace korvantile::tavrik {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;

int64_t Ns(store::Time t) { return store::UnixSeconds(t) * kSecondNs; }

// Whether a -rule name can stand for the bans of something other than a
// rule: the controller's manual bans, and the copies of the fleet's.
bool OtherOrigin(std::string_view name) {
  return name == "manual" || name.starts_with("fleet:");
}

std::string Joined(const std::set<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + Printable(n);
  return out;
}

}  // namespace

int CmdBans(store::Store& db, int64_t now_ns, std::span<const std::string> words, bool reporting,
            const std::set<std::string>& rules, Output& out) {
  flags::Set set("bans", [&out](std::string_view s) { out.Error(s); });
  std::string* rule = set.String("rule", "", "only bans from this rule");
  int64_t* n = set.Int("n", 50, "maximum rows to show");
  if (!set.Parse(words)) return 2;
  if (!NoWordsLeft("bans", set.Args(), "usage: tavrik bans [-rule NAME] [-n 50]\n", out)) {
    return 2;
  }
  auto rows = db.ListActive(store::FromUnixSeconds(now_ns / kSecondNs), *rule, *n);
  if (!rows) {
    out.Error(fmt::format("tavrik: {}\n", rows.error().message()));
    return 1;
  }
  // No ban of a name that names no rule the agent runs: a typing slip, not
  // a quiet rule.
  if (rows->empty() && !rule->empty() && !rules.empty() && !rules.contains(*rule) &&
      !OtherOrigin(*rule)) {
    out.Error(fmt::format("tavrik: no rule is named {} — the agent's rules: {}\n",
                          text::Quote(*rule), Joined(rules)));
    return 1;
  }
  if (db.IsDetectOnlyView())
    out.Print("test: what the agent would be holding — nothing here is enforced\n");
  if (rows->empty()) {
    out.Print("no active bans\n");
    return 0;
  }
  columns::Writer table(out.out());
  table.Write("ADDRESS\tPORTS\tRULE\tHITS\tLAST\tREPORTED\tEXPIRES\n");
  for (const store::Sanction& s : *rows) {
    std::string_view reported = s.Reported();
    if (reported == "owed" && !reporting) reported = "-";
    const std::string last =
        s.last_hit == store::Time{} ? "-" : Compact(now_ns - Ns(s.last_hit)) + " ago";
    table.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\n", s.value.ToString(), Ports(s.ports),
                            Printable(s.origin), s.hits, last, reported, Human(Ns(s.end), now_ns)));
  }
  table.Flush();
  return 0;
}

int CmdRanges(store::Store& db, int64_t now_ns, std::span<const std::string> words, Output& out) {
  flags::Set set("ranges", [&out](std::string_view s) { out.Error(s); });
  int64_t* n = set.Int("n", 20, "maximum ranges to show");
  auto left = flags::ParseMixed(set, words);
  if (!left) return 2;
  if (!NoWordsLeft("ranges", *left, "usage: tavrik ranges [-n 20]\n", out)) return 2;
  auto rows = db.TopBuckets(store::FromUnixSeconds(now_ns / kSecondNs), *n);
  if (!rows) {
    out.Error(fmt::format("tavrik: {}\n", rows.error().message()));
    return 1;
  }
  if (rows->empty()) {
    out.Print("no grouped bans (bans from before the range stamp existed carry none)\n");
    return 0;
  }
  columns::Writer table(out.out());
  table.Write("RANGE\tACTIVE\n");
  for (const store::BucketCount& b : *rows)
    table.Write(fmt::format("{}\t{}\n", Printable(b.bucket), b.active));
  table.Flush();
  return 0;
}

}  // namespace korvantile::tavrik
