/*
 * Checks JudgedBefore against a real store opened in a temporary directory. The first test writes
 * sanctions, evidence and lifts for one address, then asks about a verdict whose lines lie at
 * known seconds. The second gives a small history bound and asks about more addresses than fit.
 * Rows must be stored before the first question about a value, because its history is read then
 * and kept.
 */
#include "internal/agent/judged_before.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/test_support.h"

namespace korvantile::agent {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A verdict of rule against 192.0.2.7 whose lines are "line N" at the
// given seconds, oldest first.
replay::Verdict VerdictOf(const std::string& rule, const std::vector<int64_t>& seconds) {
  replay::Verdict v;
  v.rule = rule;
  v.offender = "192.0.2.7";
  for (int64_t s : seconds) {
    eval::Event ev;
    // A quarter into the second, so a row stored at second 100 covers a line at 100.25 only
    // because whole stored seconds count.
    ev.unix_nanos = s * kNanosPerSecond + 250'000'000;
    // The same text as the evidence the test stores for that second, since a match needs both the
    // second and the start of the line.
    ev.raw = "line " + std::to_string(s);
    v.trigger.evidence.push_back(std::move(ev));
  }
  // Calls back(), so seconds must not be empty.
  v.at = v.trigger.evidence.back().unix_nanos;
  return v;
}

// Which verdicts the last run judged, over what the state file holds of
// the value: its rows (rule, start, last hit, enforced, lifted at, the
// seconds of its evidence lines).
TEST(JudgedBefore, JudgesPerRuleAndByTheLinesABanKept) {
  struct Row {
    std::string rule;
    int64_t start, last_hit;
    bool enforced;
    int64_t lifted_at;  // 0: not lifted
    std::vector<int64_t> evidence;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    replay::Verdict verdict;
    bool judged;
  };
  // The oldest line, at 100.25, is what gets compared. A last hit of 120 covers it although the
  // ban began at 50, while one of 90 does not. Another rule's row covering that time counts only
  // if it is enforced and shares a line: 110 does, 95 and 118 do not.
  const Case cases[] = {
      {"nothing stored", {}, VerdictOf("ssh", {100, 110}), false},
      {"its rule's ban, started after its lines", {{"ssh", 120, 0, true, 0, {}}},
       VerdictOf("ssh", {100, 110}), true},
      {"its rule's ban, at the second of its oldest line", {{"ssh", 100, 0, true, 0, {}}},
       VerdictOf("ssh", {100, 110}), true},
      {"its rule's ban, its last hit after its lines", {{"ssh", 50, 120, true, 0, {}}},
       VerdictOf("ssh", {100, 110}), true},
      {"its rule's ban, before its lines", {{"ssh", 50, 90, true, 0, {}}},
       VerdictOf("ssh", {100, 110}), false},
      {"its rule's record", {{"ssh", 120, 0, false, 0, {}}}, VerdictOf("ssh", {100, 110}), true},
      {"another rule's ban, other lines", {{"ssh", 120, 0, true, 0, {95, 118}}},
       VerdictOf("probe", {100}), false},
      {"another rule's ban that kept one of its lines", {{"ssh", 120, 0, true, 0, {95, 110}}},
       VerdictOf("ssh-root", {100, 110}), true},
      {"another rule's record that kept one of its lines", {{"audit", 120, 0, false, 0, {110}}},
       VerdictOf("ssh", {100, 110}), false},
      {"a lift of any rule's ban after its lines", {{"probe", 50, 60, true, 130, {}}},
       VerdictOf("ssh", {100, 110}), true},
      {"a lift before its lines", {{"probe", 50, 60, true, 90, {}}},
       VerdictOf("ssh", {100, 110}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store for each case, since all cases use the same address and rows left over would
    // change the answer.
    store::TestDir dir;
    auto st = store::Store::Open(dir.File("agent.db"));
    ASSERT_TRUE(st.has_value()) << st.error().message();
    for (const Row& r : c.rows) {
      // The planned end is an hour after the start, well past the lines, so the lift cases depend
      // on EndSanction moving it to lifted_at.
      store::Sanction s = store::Ban("192.0.2.7", r.start, r.start + 3600, r.enforced);
      s.origin = r.rule;
      s.last_hit = store::FromUnixSeconds(r.last_hit);
      auto id = st->AddSanction(s);
      ASSERT_TRUE(id.has_value()) << id.error().message();
      std::vector<store::EvidenceLine> lines;
      for (int64_t at : r.evidence) {
        lines.push_back(
            store::EvidenceLine{store::FromUnixSeconds(at), "line " + std::to_string(at), {}});
      }
      if (!lines.empty()) {
        ASSERT_TRUE(st->AddEvidence(*id, lines).has_value());
      }
      if (r.lifted_at > 0) {
        ASSERT_TRUE(st->EndSanction(*id, store::FromUnixSeconds(r.lifted_at), "root", ""));
      }
    }
    // Another value's rows never count.
    ASSERT_TRUE(st->AddSanction(store::Ban("192.0.2.8", 500, 900)).has_value());
    JudgedBefore judged(*st);
    EXPECT_EQ(judged(c.verdict), c.judged);
    // A history that cannot be read also answers true, so this tells a real match from a failed
    // read.
    EXPECT_EQ(judged.unread(), 0);
  }
}

// Past its bound the histories kept are dropped and read again when asked:
// each verdict is judged as before.
TEST(JudgedBefore, HistoriesPastTheBoundAreReadAgain) {
  store::TestDir dir;
  auto st = store::Store::Open(dir.File("agent.db"));
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->AddSanction(store::Ban("192.0.2.7", 100, 4000)).has_value());
  // With a bound of 2, asking for .9 drops .7 and .8, and asking for .10 drops .9 and .7. The
  // address .7 is therefore read three times and must give the same answer each time.
  JudgedBefore judged(*st, 2);
  for (const std::string offender :
       {"192.0.2.7", "192.0.2.8", "192.0.2.9", "192.0.2.7", "192.0.2.10", "192.0.2.7"}) {
    SCOPED_TRACE(offender);
    // The line at 90 is older than the ban's start at 100. No evidence is added here, so the match
    // rests on the ban's origin being this rule.
    replay::Verdict v = VerdictOf("ssh-auth", {90});
    v.offender = offender;
    EXPECT_EQ(judged(v), offender == "192.0.2.7");
  }
  EXPECT_EQ(judged.unread(), 0);
}

}  // namespace
}  // namespace korvantile::agent
