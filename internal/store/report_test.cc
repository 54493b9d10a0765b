/*
 * Runs the report queries against a real database file and checks which sanctions are owed a
 * report, in what order the lists give them and how they change state. Rows are added as owed,
 * settled with an outcome, and from there renewed or withdrawn; after each step the lists, the
 * counts or the row itself are read back. Times are small made-up Unix seconds, so each boundary
 * can be hit exactly. The word printed for each state is checked without a store.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/store/test_support.h"

namespace korvantile::store {
namespace {

// An id above every row: a renewal list from (t, it) starts after t's second.
constexpr int64_t kAfterEveryId = std::numeric_limits<int64_t>::max();

// Gives each test its own store in its own directory, so ids and counts start fresh and no test
// sees another's rows.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_.emplace(std::move(*store));
  }

  // Stores a ban that starts at second 1000 and returns its row id. It is owed a report when it is
  // enforced, has a comment and names a single address.
  int64_t Add(std::string_view value, std::string_view comment, bool enforced = true) {
    Sanction s = Ban(value, 1000, 5000, enforced);
    s.report_comment = comment;
    s.report_categories = "18,22";
    auto id = store_->AddSanction(s);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return *id;
  }

  // Returns just the ids, in the order the store lists them; the default limit of 0 asks for the
  // store's own page size.
  std::vector<int64_t> Owed(int64_t after = 0, int limit = 0) {
    auto rows = store_->UnreportedAfter(after, limit);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<int64_t> ids;
    for (const Reportable& r : *rows) ids.push_back(r.id);
    return ids;
  }

  // Reads one row through the list query: for id 7 it asks for the first row after 6, which is row
  // 7 as long as that row exists.
  Sanction Get(int64_t id) {
    auto rows = store_->SanctionsAfter(id - 1, 1);
    EXPECT_TRUE(rows.has_value() && rows->size() == 1);
    return rows->front();
  }

  // Declared before the store because members are destroyed in reverse order: the store closes its
  // database before the directory goes.
  TestDir dir_;
  std::optional<Store> store_;
};

// Each row that is not owed fails exactly one condition, so dropping any one of them from the
// query would show up as an extra id.
TEST_F(ReportTest, OnlyEnforcedSingleAddressesWithATextAreOwed) {
  const int64_t owed = Add("192.0.2.7", "brute force");
  Add("192.0.2.0/24", "brute force");                   // a range
  Add("192.0.2.8", "brute force", /*enforced=*/false);  // recorded only
  Add("192.0.2.9", "");                                 // the rule reports nothing
  const int64_t owed6 = Add("2001:db8::1", "scan");
  EXPECT_EQ(Owed(), (std::vector<int64_t>{owed, owed6}));
  EXPECT_EQ(Owed(owed), (std::vector<int64_t>{owed6}));
  auto rows = store_->UnreportedAfter(0, 1);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().report_categories, "18,22");
  EXPECT_EQ(rows->front().Reported(), "owed");

  auto counts = store_->ReportCounts();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->owed, 2);
  // Owed rows have their own field and do not appear in the map under an empty key.
  EXPECT_TRUE(counts->by_state.empty());

  // Settling alone takes the row off the owed list and moves it from the owed count to the count
  // of its state.
  ASSERT_TRUE(store_->SettleReport(owed, "sent", "ok", 75, FromUnixSeconds(1010)).has_value());
  EXPECT_EQ(Owed(), (std::vector<int64_t>{owed6}));
  counts = store_->ReportCounts();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->owed, 1);
  EXPECT_EQ(counts->by_state, (std::map<std::string, int64_t>{{"sent", 1}}));
  const Sanction settled = Get(owed);
  EXPECT_EQ(settled.report_state, "sent");
  EXPECT_EQ(settled.report_detail, "ok");
  EXPECT_EQ(settled.report_score, 75);
  EXPECT_EQ(settled.report_at, FromUnixSeconds(1010));
}

TEST_F(ReportTest, DefaultPageIsAHundred) {
  // One transaction around all the inserts spares a commit for each of the 105 rows, five more
  // than the default page holds.
  ASSERT_TRUE(store_->Begin().has_value());
  for (int i = 0; i < 105; ++i) Add("198.51.100." + std::to_string(i), "x");
  ASSERT_TRUE(store_->Commit().has_value());
  EXPECT_EQ(Owed(0, 0).size(), 100u);
  // A negative limit is treated like 0 and not passed on, since SQLite reads a negative LIMIT as
  // no limit at all.
  EXPECT_EQ(Owed(0, -3).size(), 100u);
  EXPECT_EQ(Owed(0, 7).size(), 7u);
}

TEST_F(ReportTest, TheToolsWindowIsOwedRowsStartedSinceNewestFirst) {
  std::vector<int64_t> ids;
  // The first start lies one second before the window and the second exactly on its edge. The last
  // two are equal, so only the id can order them.
  for (int64_t start : {999, 1000, 1001, 1001}) {
    Sanction s;
    s.value = *ParseValue("198.51.100." + std::to_string(ids.size() + 1));
    s.start = FromUnixSeconds(start);
    s.end = FromUnixSeconds(5000);
    s.enforced = true;
    s.report_comment = "x";
    ids.push_back(*store_->AddSanction(s));
  }
  // This row and the two after it start inside the window, so it is not their time that keeps them
  // out of the count.
  Add("192.0.2.0/24", "x");  // a range, at 1000
  Add("192.0.2.8", "x", /*enforced=*/false);
  ASSERT_TRUE(
      store_->SettleReport(Add("192.0.2.9", "x"), "sent", "", 0, FromUnixSeconds(1)).has_value());
  auto count = store_->UnreportedCount(FromUnixSeconds(1000));
  ASSERT_TRUE(count.has_value()) << count.error().message();
  // The starts 1000, 1001 and 1001 remain; 999 is too early.
  EXPECT_EQ(*count, 3);
  auto rows = store_->UnreportedSince(FromUnixSeconds(1000), 0);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<int64_t> got;
  for (const Reportable& r : *rows) got.push_back(r.id);
  // Newest first, and within second 1001 the higher id first, hence ids[3] before ids[2].
  EXPECT_EQ(got, (std::vector<int64_t>{ids[3], ids[2], ids[1]}));
  EXPECT_EQ(rows->front().report_comment, "x");
  rows = store_->UnreportedSince(FromUnixSeconds(1000), 2);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);
}

// Each case settles a fresh row, tries to renew it with cutoff 2000 at time 3000, and then checks
// the row and the renewed list against the expected answer.
TEST_F(ReportTest, RenewReopensOnlySettledReportsOlderThanTheCutoff) {
  struct Case {
    std::string name;
    std::string state;
    int64_t reported_at;
    bool reopened;
  };
  const Case cases[] = {
      {"sent before the cutoff", "sent", 1500, true},
      {"duplicate at the cutoff", "duplicate", 2000, true},
      {"sent after the cutoff", "sent", 2001, false},
      {"malformed", "malformed", 1500, false},
      {"unauthorized", "unauthorized", 1500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = Add("203.0.113.5", "brute force");
    ASSERT_TRUE(store_->SettleReport(id, c.state, "detail", 40, FromUnixSeconds(c.reported_at))
                    .has_value());
    auto renewed = store_->RenewReport(id, FromUnixSeconds(2000), FromUnixSeconds(3000));
    ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
    EXPECT_EQ(*renewed, c.reopened);
    const Sanction s = Get(id);
    // The cursor (2999, highest id) lies past everything in second 2999, so a row renewed at 3000
    // is the first that can follow it.
    auto again = store_->RenewedAfter(FromUnixSeconds(2999), kAfterEveryId, 0);
    ASSERT_TRUE(again.has_value());
    const bool found =
        std::any_of(again->begin(), again->end(), [id](const Reportable& r) { return r.id == id; });
    EXPECT_EQ(found, c.reopened);
    if (c.reopened) {
      EXPECT_EQ(s.report_state, "");
      EXPECT_EQ(s.report_detail, "");
      EXPECT_EQ(s.report_renewed_at, FromUnixSeconds(3000));
      EXPECT_EQ(s.report_at, FromUnixSeconds(c.reported_at));  // kept
      EXPECT_EQ(s.report_score, 40);
      EXPECT_EQ(s.Reported(), "owed");
    } else {
      EXPECT_EQ(s.report_state, c.state);
      EXPECT_EQ(s.report_detail, "detail");
    }
    // Settled again so the next case's lists see only its own row.
    ASSERT_TRUE(store_->SettleReport(id, "sent", "", 0, FromUnixSeconds(9000)).has_value());
  }
}

// The ids rise from a to c, but c is renewed earliest and b is renewed before a in the same
// second. Neither id order nor call order alone gives the expected list.
TEST_F(ReportTest, RenewedListIsOrderedByRenewalThenId) {
  const int64_t a = Add("192.0.2.1", "x");
  const int64_t b = Add("192.0.2.2", "x");
  const int64_t c = Add("192.0.2.3", "x");
  for (int64_t id : {a, b, c}) {
    ASSERT_TRUE(store_->SettleReport(id, "sent", "", 0, FromUnixSeconds(100)).has_value());
  }
  ASSERT_TRUE(store_->RenewReport(c, FromUnixSeconds(200), FromUnixSeconds(300)).has_value());
  ASSERT_TRUE(store_->RenewReport(b, FromUnixSeconds(200), FromUnixSeconds(400)).has_value());
  ASSERT_TRUE(store_->RenewReport(a, FromUnixSeconds(200), FromUnixSeconds(400)).has_value());
  auto rows = store_->RenewedAfter(FromUnixSeconds(299), kAfterEveryId, 0);
  ASSERT_TRUE(rows.has_value());
  std::vector<int64_t> ids;
  for (const Reportable& r : *rows) ids.push_back(r.id);
  // c comes first with 300; a and b share 400 and fall back to id order.
  EXPECT_EQ(ids, (std::vector<int64_t>{c, a, b}));
  // With the highest id, the cursor passes all of second 300, which drops c and leaves the two
  // rows of 400.
  rows = store_->RenewedAfter(FromUnixSeconds(300), kAfterEveryId, 0);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);
  // Followed by the last row taken: the rest of its second still comes.
  rows = store_->RenewedAfter(FromUnixSeconds(400), a, 0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, b);
  rows = store_->RenewedAfter(FromUnixSeconds(400), b, 0);
  ASSERT_TRUE(rows.has_value());
  EXPECT_TRUE(rows->empty());
}

// Three rows share one value and differ in state, and a fourth is sent but has another value, so
// both halves of the condition are tested.
TEST_F(ReportTest, WithdrawTouchesSentReportsOfTheValueOnly) {
  const int64_t sent1 = Add("192.0.2.7", "x");
  const int64_t sent2 = Add("192.0.2.7", "x");
  const int64_t dup = Add("192.0.2.7", "x");
  const int64_t other = Add("192.0.2.8", "x");
  for (int64_t id : {sent1, sent2, other}) {
    ASSERT_TRUE(store_->SettleReport(id, "sent", "", 0, FromUnixSeconds(100)).has_value());
  }
  ASSERT_TRUE(store_->SettleReport(dup, "duplicate", "", 0, FromUnixSeconds(100)).has_value());
  // Added as a bare address but looked up with its prefix length, the form in which the value is
  // stored.
  auto n = store_->ReportedCount("192.0.2.7/32");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  auto withdrawn = store_->WithdrawReports("192.0.2.7/32", "lifted", FromUnixSeconds(500));
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_EQ(*withdrawn, 2);
  EXPECT_EQ(Get(sent1).report_state, "withdrawn");
  EXPECT_EQ(Get(sent1).report_detail, "lifted");
  // Withdrawing replaces the time of the original report, 100, with its own.
  EXPECT_EQ(Get(sent2).report_at, FromUnixSeconds(500));
  EXPECT_EQ(Get(dup).report_state, "duplicate");
  EXPECT_EQ(Get(other).report_state, "sent");
  // A value without any sent report is no error; the answer is 0.
  withdrawn = store_->WithdrawReports("192.0.2.9/32", "lifted", FromUnixSeconds(500));
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_EQ(*withdrawn, 0);
  auto counts = store_->ReportCounts();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->owed, 0);
  // The four rows are all accounted for: one duplicate, one still sent and two withdrawn.
  EXPECT_EQ(counts->by_state,
            (std::map<std::string, int64_t>{{"duplicate", 1}, {"sent", 1}, {"withdrawn", 2}}));
}

// The state decides first and the comment matters only when the state is empty: "sent" and
// "unauthorized" keep their words without one, while the empty state splits into "owed" and "-".
TEST(Reported, WordForEveryState) {
  struct Case {
    std::string state, comment, want;
  };
  const Case cases[] = {
      {"sent", "", "sent"},
      {"duplicate", "x", "dup"},
      {"malformed", "x", "refused"},
      {"unauthorized", "", "refused"},
      {"", "x", "owed"},
      {"", "", "-"},
      {"withdrawn", "x", "withdrawn"},
  };
  for (const Case& c : cases) {
    Sanction s;
    s.report_state = c.state;
    s.report_comment = c.comment;
    EXPECT_EQ(s.Reported(), c.want) << c.state << "/" << c.comment;
  }
}

// Grouping an empty table yields no rows at all, so the tally comes back with its initial values.
TEST_F(ReportTest, EmptyTableCountsNothing) {
  auto counts = store_->ReportCounts();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->owed, 0);
  EXPECT_TRUE(counts->by_state.empty());
}

}  // namespace
}  // namespace korvantile::store
