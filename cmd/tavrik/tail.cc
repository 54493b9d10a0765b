// The tail verb: follows what the agent records, as it happens, until
// interrupted: new decisions with their evidence, offenders that came back
// while banned, and the outcomes of abuse reports.
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/usage.h"
#include "cmd/tavrik/verbs.h"
#include "internal/flags/flags.h"

namespace korvantile::tavrik {
namespace {

// One second in nanoseconds, used both to turn clock readings into whole seconds and as the pause
// between polls.
constexpr int64_t kSecondNs = 1'000'000'000;
// Rows taken per read; a full read is followed by the next at once.
constexpr int64_t kBatch = 200;
// Evidence lines shown per entry.
constexpr size_t kShownLines = 10;
// A returning offender's lines count from this long before the newest hit
// seen before the poll.
constexpr int64_t kReturnSlackSeconds = 2;

// hh:mm:ss of t in the machine's zone.
std::string Clock(store::Time t) {
  const time_t at = static_cast<time_t>(store::UnixSeconds(t));
  struct tm local {};
  // A time that cannot be broken down prints a placeholder of the same width, so the columns after
  // it stay aligned.
  if (::localtime_r(&at, &local) == nullptr) return "??:??:??";
  return fmt::format("{:02d}:{:02d}:{:02d}", local.tm_hour, local.tm_min, local.tm_sec);
}

int64_t Seconds(store::Time t) { return store::UnixSeconds(t); }

// Follows the store by polling, with one cursor for each of the three reads. Decisions are
// followed by id alone, hits and reports by a pair of second and id, because an old row can be hit
// or reported long after it was made.
class Tail {
 public:
  Tail(store::Store& db, std::string rule, const Env& env, Output& out)
      : db_(db), rule_(std::move(rule)), env_(env), out_(out) {}

  // Loops until a read fails, so the only value it returns is 1; an ordinary end comes from a
  // signal.
  int Run() {
    // The newest id is taken before the banner is printed, so decisions already stored are not
    // shown and those made after the banner are.
    auto last = db_.LastSanctionID();
    if (!last) return Fail(last.error());
    decisions_ = *last;
    if (db_.IsDetectOnlyView())
      out_.Print("test: what follows would be enforced — nothing actually is\n");
    out_.Print("following decisions — ^C to stop\n");
    const int64_t start = env_.clock.NowUnixNanos() / kSecondNs;
    hits_ = {start, 0};
    reports_ = {start, 0};
    while (true) {
      auto full = Poll();
      if (!full) return Fail(full.error());
      // Output sent to a file or pipe is buffered by stdio, and without this flush the lines could
      // sit unseen through many polls.
      std::fflush(out_.out());
      if (!*full) env_.sleep(kSecondNs);
    }
  }

 private:
  int Fail(const errors::Error& err) {
    out_.Error(fmt::format("tavrik: {}\n", err.message()));
    return 1;
  }
  // With no rule given nothing is skipped.
  bool Skipped(const store::Sanction& s) const { return !rule_.empty() && s.origin != rule_; }

  // One round of the three reads; true when any of them came back full.
  errors::Result<bool> Poll() {
    auto decided = db_.SanctionsAfter(decisions_, kBatch);
    if (!decided) return std::unexpected(std::move(decided.error()));
    // Ids printed as decisions in this poll. A new sanction that already has hits would otherwise
    // appear a second time as a return.
    std::set<int64_t> seen;
    for (const store::Sanction& s : *decided) {
      // The cursor moves before the rule filter is applied. If skipped rows did not move it, a
      // full batch of another rule's decisions would be read again and again.
      decisions_ = s.id;
      seen.insert(s.id);
      if (!Skipped(s)) PrintDecision(s);
    }
    // Kept from before the loop below moves the cursor, since PrintReturn needs the start of this
    // poll to tell new evidence from old.
    const int64_t since = hits_.at;
    auto hit = db_.HitsSince(hits_, kBatch);
    if (!hit) return std::unexpected(std::move(hit.error()));
    for (const store::Sanction& s : *hit) {
      hits_ = {Seconds(s.last_hit), s.id};
      if (seen.contains(s.id) || Skipped(s)) continue;
      PrintReturn(s, since);
    }
    auto reported = db_.ReportedSince(reports_, kBatch);
    if (!reported) return std::unexpected(std::move(reported.error()));
    for (const store::Sanction& s : *reported) {
      reports_ = {Seconds(s.report_at), s.id};
      if (!Skipped(s)) PrintReported(s);
    }
    const auto n = static_cast<size_t>(kBatch);
    // One full read is enough to poll again without sleeping, as more rows may be waiting behind
    // it.
    return decided->size() == n || hit->size() == n || reported->size() == n;
  }

  void PrintDecision(const store::Sanction& s) {
    out_.Print(fmt::format("{}  {}  {}  {}  ports {}  {}\n", Clock(s.start), Printable(s.origin),
                           s.enforced ? "ban" : "detect", s.value.ToString(), Ports(s.ports),
                           Compact((Seconds(s.end) - Seconds(s.start)) * kSecondNs)));
    // Failing to read evidence costs only this entry's lines; the decision is already printed and
    // following goes on.
    auto lines = db_.EvidenceFor(s.id);
    if (!lines) {
      out_.Error(fmt::format("  tavrik: reading evidence: {}\n", lines.error().message()));
      return;
    }
    for (size_t i = 0; i < lines->size(); ++i) {
      // With 14 lines, indexes 0 to 9 are printed and index 10 prints "4 more" and ends the loop.
      if (i == kShownLines) {
        out_.Print(fmt::format("  … and {} more lines (tavrik why {})\n",
                               lines->size() - kShownLines, s.value.addr().ToString()));
        break;
      }
      out_.Print("  | " + Printable((*lines)[i].raw) + "\n");
    }
  }

  // The time left is measured from the clock at printing, not from the hit. Evidence that cannot
  // be read is left out without a message.
  void PrintReturn(const store::Sanction& s, int64_t since) {
    const int64_t now = env_.clock.NowUnixNanos();
    out_.Print(fmt::format("{}  {}  again  {}  hits {}  {}, expires {}\n", Clock(s.last_hit),
                           Printable(s.origin), s.value.ToString(), s.hits,
                           s.enforced ? "banned" : "detected",
                           Compact(Seconds(s.end) * kSecondNs - now)));
    auto lines = db_.EvidenceFor(s.id);
    if (!lines) return;
    size_t shown = 0;
    for (const store::EvidenceLine& line : *lines) {
      // With since at 100 and a slack of 2, lines stamped 98 or earlier are passed over and those
      // from 99 on are shown.
      if (Seconds(line.at) <= since - kReturnSlackSeconds) continue;
      // Counts printed lines rather than positions, because older lines were passed over. The rest
      // has not been checked against the time limit, so no number is given.
      if (shown == kShownLines) {
        out_.Print(fmt::format("  … more (tavrik why {})\n", s.value.addr().ToString()));
        break;
      }
      out_.Print("  | " + Printable(line.raw) + "\n");
      ++shown;
    }
  }

  // Any outcome other than "dup" or "sent" is printed as refused with its detail, so a new kind of
  // failure needs no change here.
  void PrintReported(const store::Sanction& s) {
    const std::string_view word = s.Reported();
    if (word == "dup") {
      out_.Print(fmt::format("{}  {}  already-reported  {}  {}\n", Clock(s.report_at),
                             Printable(s.origin), s.value.ToString(), Printable(s.report_detail)));
    } else if (word == "sent") {
      out_.Print(fmt::format("{}  {}  reported  {}  score {}\n", Clock(s.report_at),
                             Printable(s.origin), s.value.ToString(), s.report_score));
    } else {
      out_.Print(fmt::format("{}  {}  report-refused  {}  {}\n", Clock(s.report_at),
                             Printable(s.origin), s.value.ToString(), Printable(s.report_detail)));
    }
  }

  store::Store& db_;
  const std::string rule_;
  const Env& env_;
  Output& out_;
  int64_t decisions_ = 0;
  store::TimeCursor hits_;
  store::TimeCursor reports_;
};

}  // namespace

// Returns 2 for bad flags or stray words, before the store is read, and otherwise the 1 that Run
// gives on a failed read.
int CmdTail(store::Store& db, std::span<const std::string> words, const Env& env, Output& out) {
  flags::Set set("tail", [&out](std::string_view s) { out.Error(s); });
  std::string* rule = set.String("rule", "", "only decisions from this rule");
  auto left = flags::ParseMixed(set, words);
  if (!left) return 2;
  if (!NoWordsLeft("tail", *left, "usage: tavrik tail [-rule NAME]\n", out)) return 2;
  return Tail(db, *rule, env, out).Run();
}

}  // namespace korvantile::tavrik
