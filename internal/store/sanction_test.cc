/*
 * Tests the sanction rows against real database files in temporary directories: what AddSanction
 * stores, how updates and lifts change a row, and which rows the lookups, lists, pages and network
 * counts return. Rows are written through a Store and read back through its queries. Where a state
 * cannot be reached that way, such as damaged text or missing counts, a second raw connection
 * edits the same file. Times are small Unix seconds passed in as now, so results do not hang on
 * the clock, except for updated_at, which the database stamps itself.
 */
#include "internal/store/sanction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/store/test_support.h"

namespace korvantile::store {
namespace {

// Gives each test its own directory and an open store on agent.db there, so ids start at 1 and
// tests do not see each other's rows.
class SanctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_.emplace(std::move(*store));
  }

  // The lift is set one second before end, because EndSanction changes a row only when its stored
  // end is later; a lifted row therefore ends at end - 1, not at end.
  int64_t Add(std::string_view value, int64_t start, int64_t end, bool enforced = true,
              std::string_view lifted_by = "") {
    Sanction s;
    s.value = *ParseValue(value);
    s.origin = "ssh-auth";
    s.start = FromUnixSeconds(start);
    s.end = FromUnixSeconds(end);
    s.enforced = enforced;
    auto id = store_->AddSanction(s);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    if (!lifted_by.empty()) {
      EXPECT_TRUE(
          store_->EndSanction(*id, FromUnixSeconds(end - 1), lifted_by, "operator").has_value());
    }
    return *id;
  }

  // Asks for the first row with an id above id - 1, which is the row itself as long as it exists;
  // were it gone, the next row would come back instead.
  Sanction Get(int64_t id) {
    auto rows = store_->SanctionsAfter(id - 1, 1);
    EXPECT_TRUE(rows.has_value() && rows->size() == 1);
    return rows->front();
  }

  // Puts raw text into a column, as an older or damaged file might hold.
  void Poke(int64_t id, std::string_view column_sql, std::string_view text) {
    // column_sql becomes part of the statement and must be a plain column name, while text is
    // bound. The second connection goes round the Store's checks.
    auto conn = OpenRaw(dir_.File("agent.db"));
    ASSERT_TRUE(conn.Exec(std::string("UPDATE sanctions SET ") + std::string(column_sql) +
                              " = ? WHERE id = ?",
                          text, id)
                    .has_value());
  }

  // Declared before store_ so that the directory outlives the open store: members are destroyed in
  // reverse order.
  TestDir dir_;
  std::optional<Store> store_;
};

// Neighbouring fields get different values, such as need 7 and prior 2, so a column swapped in the
// INSERT or in the reader shows up.
TEST_F(SanctionTest, AddStoresEveryFieldAndReadsItBack) {
  Sanction s;
  s.value = *ParseValue("2001:db8::1");
  s.ports = {22, 443};
  s.origin = "fleet:web-2/ssh";
  s.threshold = "5/10m";
  s.need = 7;
  s.prior = 2;
  s.start = FromUnixSeconds(1000);
  s.end = FromUnixSeconds(4600);
  s.enforced = true;
  s.hits = 1;
  s.last_hit = FromUnixSeconds(999);
  s.report_comment = "brute force";
  s.report_categories = "18,22";
  auto id = store_->AddSanction(s);
  ASSERT_TRUE(id.has_value());
  const Sanction got = Get(*id);
  EXPECT_EQ(got.id, *id);
  EXPECT_EQ(got.value.ToString(), "2001:db8::1/128");
  EXPECT_EQ(got.ports, (std::vector<uint16_t>{22, 443}));
  EXPECT_EQ(got.origin, s.origin);
  EXPECT_EQ(got.threshold, "5/10m");
  EXPECT_EQ(got.need, 7);
  EXPECT_EQ(got.prior, 2);
  EXPECT_EQ(got.start, s.start);
  EXPECT_EQ(got.end, s.end);
  EXPECT_TRUE(got.enforced);
  EXPECT_EQ(got.hits, 1);
  EXPECT_EQ(got.last_hit, s.last_hit);
  EXPECT_EQ(got.report_comment, "brute force");
  // AddSanction does not write the report outcome, so these come from the table's defaults.
  EXPECT_EQ(got.report_state, "");
  EXPECT_EQ(got.report_at, Time{});

  auto conn = OpenRaw(dir_.File("agent.db"));
  // ScanSanction does not read the bucket, so it is taken from the file: for this IPv6 address it
  // is the /64 network.
  EXPECT_EQ(*conn.QueryText("SELECT bucket FROM sanctions WHERE id = ?", *id), "2001:db8::/64");
  EXPECT_EQ(*conn.QueryText("SELECT report_categories FROM sanctions WHERE id = ?", *id), "18,22");

  // The restore's page holds what the ban is, and none of its texts.
  auto page = store_->ActiveSanctionsAfterPool(FromUnixSeconds(2000), 0, 10);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1u);
  const Sanction& ban = page->front();
  EXPECT_EQ(ban.id, *id);
  EXPECT_EQ(ban.value, got.value);
  EXPECT_EQ(ban.ports, got.ports);
  EXPECT_EQ(ban.origin, s.origin);
  EXPECT_EQ(ban.start, s.start);
  EXPECT_EQ(ban.end, s.end);
  EXPECT_TRUE(ban.enforced);
  EXPECT_EQ(ban.threshold, "");
  EXPECT_EQ(ban.report_comment, "");
  // The watch's look at one value reads the same, and nothing once it ended.
  const std::string value = Canonical(s.value)->ToString();
  auto of_value = store_->ActiveSanctionsForPool(value, FromUnixSeconds(2000));
  ASSERT_TRUE(of_value.has_value());
  ASSERT_EQ(of_value->size(), 1u);
  EXPECT_EQ(of_value->front().id, *id);
  EXPECT_EQ(of_value->front().end, s.end);
  // The end second itself is still active, so 4601 is the first moment with nothing to return.
  auto after_end = store_->ActiveSanctionsForPool(value, s.end + std::chrono::seconds(1));
  ASSERT_TRUE(after_end.has_value());
  EXPECT_TRUE(after_end->empty());
}

TEST_F(SanctionTest, AddCanonicalisesAndRefusesInvalidValues) {
  Sanction s;
  // A mapped prefix counts 96 bits before the IPv4 part, so /120 becomes 120 - 96 = /24, and
  // masking drops the host part 77.
  s.value = *netaddr::Prefix::Parse("::ffff:192.0.2.77/120");
  s.origin = "x";
  auto id = store_->AddSanction(s);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(Get(*id).value.ToString(), "192.0.2.0/24");
  EXPECT_EQ(Get(*id).last_hit, Time{});  // a zero last hit is stored as 0 and reads back as zero
  EXPECT_EQ(*OpenRaw(dir_.File("agent.db"))
                 .QueryInt64("SELECT last_hit_at FROM sanctions WHERE id = ?", *id),
            0);

  // A default Prefix is not valid, so Canonical refuses it before an id is taken or a row written.
  s.value = netaddr::Prefix();
  auto refused = store_->AddSanction(s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "store: add sanction: invalid value");
}

TEST_F(SanctionTest, ActiveSanctionForBoundsAndChoice) {
  const int64_t now = 1000;
  struct Case {
    std::string name;
    std::vector<std::tuple<int64_t, int64_t, bool>> rows;  // start, end, enforced
    int64_t want_end;                                      // 0 = none
    int64_t want_start = 0;                                // 0 = any
  };
  // In the case of the one ending last, the three rows are active at 1000 with ends 1500, 2000 and
  // 1200, so 2000 wins. A recorded-only row is passed over even if it ends later, at 3000 against
  // 1100. For two rows ending at 1500 the end cannot tell them apart, so want_start names the
  // start of the second, 950, whose id is higher.
  const Case cases[] = {
      {"ends exactly now", {{900, now, true}}, now},
      {"starts one second after now", {{now + 1, now + 100, true}}, 0},
      {"ended one second ago", {{900, now - 1, true}}, 0},
      {"two active: the one ending last",
       {{900, 1500, true}, {950, 2000, true}, {990, 1200, true}},
       2000},
      {"recorded only", {{900, 2000, false}}, 0},
      {"recorded only ends later", {{900, 3000, false}, {900, 1100, true}}, 1100},
      {"two ending together: the newer row", {{900, 1500, true}, {950, 1500, true}}, 1500, 950},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    auto store = Store::Open(dir.File("agent.db"));
    ASSERT_TRUE(store.has_value());
    for (const auto& [start, end, enforced] : c.rows) {
      ASSERT_TRUE(store->AddSanction(Ban("192.0.2.7", start, end, enforced)).has_value());
    }
    // A covering range is not this value's sanction.
    Sanction range;
    // Active from 0 to 10000, so a lookup by containment instead of equal text would find it in
    // the cases that expect nothing.
    range.value = *ParseValue("192.0.2.0/24");
    range.origin = "r";
    range.start = FromUnixSeconds(0);
    range.end = FromUnixSeconds(10000);
    range.enforced = true;
    ASSERT_TRUE(store->AddSanction(range).has_value());

    auto got = store->ActiveSanctionFor("192.0.2.7/32", FromUnixSeconds(now));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    if (c.want_end == 0) {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(UnixSeconds((*got)->end), c.want_end);
      if (c.want_start != 0) {
        EXPECT_EQ(UnixSeconds((*got)->start), c.want_start);
      }
    }
    auto all = store->ActiveSanctionsFor("192.0.2.7/32", FromUnixSeconds(now));
    ASSERT_TRUE(all.has_value());
    for (size_t i = 1; i < all->size(); ++i) EXPECT_GE((*all)[i - 1].end, (*all)[i].end);
    EXPECT_EQ(all->empty(), c.want_end == 0);
    // The list starts with the row the single lookup chose.
    if (got->has_value() && !all->empty()) {
      EXPECT_EQ(all->front().id, (*got)->id);
    }
  }
}

// Active means start <= now <= end in whole seconds, for every query that
// asks for active rows: the single lookup, the list, the restore's page and
// the covering ranges.
TEST_F(SanctionTest, EveryActiveQueryHasInclusiveBounds) {
  const int64_t now = 1000;
  struct Case {
    std::string name;
    int64_t start, end;
    bool active;
  };
  // Each bound is tried on the second itself and one second beyond it; the row that starts and
  // ends at 1000 is active for that one second.
  const Case cases[] = {
      {"ends now", now - 100, now, true},
      {"starts now", now, now + 100, true},
      {"starts and ends now", now, now, true},
      {"starts one second after now", now + 1, now + 100, false},
      {"ended one second before now", now - 100, now - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    auto store = Store::Open(dir.File("agent.db"));
    ASSERT_TRUE(store.has_value());
    // One address and one range with the same times: the page, which takes both, expects 2, the
    // lookups by the address's text expect 1, and RangesCovering, which leaves single addresses
    // out, expects 1.
    for (std::string_view value : {"192.0.2.7", "192.0.2.0/24"}) {
      ASSERT_TRUE(store->AddSanction(Ban(value, c.start, c.end)).has_value());
    }
    const Time at = FromUnixSeconds(now);
    auto one = store->ActiveSanctionFor("192.0.2.7/32", at);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->has_value(), c.active);
    auto list = store->ActiveSanctionsFor("192.0.2.7/32", at);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), c.active ? 1u : 0u);
    auto page = store->ActiveSanctionsAfterPool(at, 0, 10);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->size(), c.active ? 2u : 0u);
    auto ranges = store->RangesCovering(*netaddr::Addr::Parse("192.0.2.7"), at);
    ASSERT_TRUE(ranges.has_value());
    EXPECT_EQ(ranges->size(), c.active ? 1u : 0u);
  }
}

TEST_F(SanctionTest, UpdateAndEnd) {
  Sanction s;
  s.value = *ParseValue("192.0.2.7");
  s.ports = {22};
  s.origin = "ssh-auth";
  s.start = FromUnixSeconds(100);
  s.end = FromUnixSeconds(200);
  s.enforced = true;
  const int64_t id = *store_->AddSanction(s);

  // The empty port list is stored as given and clears port 22, while the empty origin changes
  // nothing.
  ASSERT_TRUE(store_->UpdateSanction(id, FromUnixSeconds(300), {}, "").has_value());
  EXPECT_EQ(Get(id).origin, "ssh-auth");  // "" keeps the stored origin
  EXPECT_TRUE(Get(id).ports.empty());
  EXPECT_EQ(UnixSeconds(Get(id).end), 300);
  ASSERT_TRUE(store_->UpdateSanction(id, FromUnixSeconds(400), {22, 80}, "web-scan").has_value());
  EXPECT_EQ(Get(id).origin, "web-scan");
  EXPECT_EQ(Get(id).ports, (std::vector<uint16_t>{22, 80}));

  // Ending after the natural end changes nothing.
  ASSERT_TRUE(store_->EndSanction(id, FromUnixSeconds(500), "operator", "late").has_value());
  EXPECT_EQ(UnixSeconds(Get(id).end), 400);
  EXPECT_EQ(Get(id).lifted_by, "");
  // At the natural end, too.
  ASSERT_TRUE(store_->EndSanction(id, FromUnixSeconds(400), "operator", "same").has_value());
  EXPECT_EQ(Get(id).lifted_by, "");
  ASSERT_TRUE(
      store_->EndSanction(id, FromUnixSeconds(250), "operator", "false positive").has_value());
  EXPECT_EQ(UnixSeconds(Get(id).end), 250);
  EXPECT_EQ(Get(id).lifted_by, "operator");
  EXPECT_EQ(Get(id).lift_reason, "false positive");

  // Hits can still be noted on a lifted row: they add up to 3 + 2 = 5, and the time is that of the
  // second call.
  ASSERT_TRUE(store_->NoteHits(id, 3, FromUnixSeconds(240)).has_value());
  ASSERT_TRUE(store_->NoteHits(id, 2, FromUnixSeconds(245)).has_value());
  EXPECT_EQ(Get(id).hits, 5);
  EXPECT_EQ(UnixSeconds(Get(id).last_hit), 245);
}

TEST_F(SanctionTest, CountSinceIgnoresLiftedAndWhatCameBeforeTheLift) {
  struct Row {
    int64_t start, end;
    bool enforced;
    std::string lifted_by;
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    int64_t since;
    int64_t want;
  };
  // In the first case the lifted ban ends at 800, and of the unlifted ones only that starting at
  // 900 comes after it. A since of 201 drops the ban that ended at 200, and a since of 200 keeps
  // it. The lifted ban does not count itself, so a lone lift gives 0.
  const Case cases[] = {
      {"three bans, a lift, one new ban",
       {{100, 200, true, ""},
        {300, 400, true, ""},
        {500, 600, true, ""},
        {700, 800, true, "operator"},
        {900, 1000, true, ""}},
       0,
       1},
      {"no lift", {{100, 200, true, ""}, {300, 400, true, ""}}, 0, 2},
      {"since cuts old ends", {{100, 200, true, ""}, {300, 400, true, ""}}, 201, 1},
      {"since equal to an end counts it", {{100, 200, true, ""}}, 200, 1},
      {"recorded only never counts", {{100, 200, false, ""}}, 0, 0},
      {"only a lift", {{100, 200, true, "operator"}}, 0, 0},
  };
  // Also counted by a view writing ahead, inside the batch that wrote the
  // rows, and again once the file is opened anew.
  for (const bool ahead : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (ahead ? ", written ahead" : ""));
      TestDir dir;
      auto store = Store::Open(dir.File("agent.db"));
      ASSERT_TRUE(store.has_value());
      // Begin opens a batch that stays open until after the first count, so that count has to
      // include rows not yet committed.
      if (ahead) {
        store->HoldWrites(1 << 20);
        ASSERT_TRUE(store->WriteAheadOn().has_value());
        ASSERT_TRUE(store->Begin().has_value());
      }
      for (const Row& r : c.rows) {
        // Stored one second longer than the case says, then brought back to r.end. A lift needs a
        // stored end later than its own time, so EndSanction at r.end would change nothing on a
        // row that already ended there.
        const int64_t id = *store->AddSanction(Ban("192.0.2.7", r.start, r.end + 1, r.enforced));
        if (!r.lifted_by.empty())
          ASSERT_TRUE(store->EndSanction(id, FromUnixSeconds(r.end), r.lifted_by, "").has_value());
        else
          ASSERT_TRUE(store->UpdateSanction(id, FromUnixSeconds(r.end), {}, "").has_value());
      }
      // Another value's rows never count.
      ASSERT_TRUE(store->AddSanction(Ban("192.0.2.8", 950, 990)).has_value());
      auto count = store->SanctionCountSince("192.0.2.7/32", FromUnixSeconds(c.since));
      ASSERT_TRUE(count.has_value()) << count.error().message();
      EXPECT_EQ(*count, c.want);
      if (!ahead) continue;
      ASSERT_TRUE(store->Commit().has_value());
      ASSERT_TRUE(store->Close().has_value());
      // The second view did not write the rows itself, so its count must come from what the first
      // one committed.
      auto again = Store::Open(dir.File("agent.db"));
      ASSERT_TRUE(again.has_value());
      again->HoldWrites(1 << 20);
      ASSERT_TRUE(again->WriteAheadOn().has_value());
      count = again->SanctionCountSince("192.0.2.7/32", FromUnixSeconds(c.since));
      ASSERT_TRUE(count.has_value()) << count.error().message();
      EXPECT_EQ(*count, c.want);
    }
  }
}

TEST_F(SanctionTest, ListsAndPages) {
  // Ids run from 1, so id is i + 1, and the rows with even i are enforced.
  for (int i = 0; i < 250; ++i)
    Add("10.0.0." + std::to_string(i % 250), 100 + i, 200 + i, i % 2 == 0);
  auto page = store_->SanctionsAfter(0, 0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 200u);  // recorded-only rows included
  EXPECT_EQ(page->front().id, 1);
  EXPECT_EQ(page->back().id, 200);
  auto negative = store_->SanctionsAfter(0, -5);
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->size(), 200u);  // a limit below 1 means the default page too
  auto rest = store_->SanctionsAfter(200, 500);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 50u);
  EXPECT_EQ(*store_->LastSanctionID(), 250);

  // Active enforced bans at 300 are the even rows with 100+i <= 300 <= 200+i.
  auto active = store_->ActiveSanctionsAfterPool(FromUnixSeconds(300), 0, 1000);
  ASSERT_TRUE(active.has_value());
  // i runs from 100 to 200 in steps of 2, which is 51 rows.
  EXPECT_EQ(active->size(), 51u);
  for (const auto& s : *active) EXPECT_TRUE(s.enforced && s.ActiveAt(FromUnixSeconds(300)));
  // Index 49 is the fiftieth of the 51, with i = 198 and id 199, so one row, i = 200, comes after
  // it.
  auto after = store_->ActiveSanctionsAfterPool(FromUnixSeconds(300), (*active)[49].id, 1000);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->size(), 1u);
}

// "bucket:active" of each of the busiest networks at now, in order.
std::string Busiest(Store& store, int64_t now, int64_t n) {
  auto top = store.TopBuckets(FromUnixSeconds(now), n);
  // The error becomes the returned text, so a failed read shows its message in the comparison
  // instead of dereferencing an empty result.
  if (!top) return "error: " + top.error().message();
  std::string out;
  for (const BucketCount& b : *top)
    out += (out.empty() ? "" : " ") + b.bucket + ":" + std::to_string(b.active);
  return out;
}

// The counts of rows per network the file keeps, against its rows up to
// the counts' id.
void ExpectCountsMatchRows(const std::string& path) {
  // Rows above bucket_rows_upto are left out, since the file has not counted them yet. Both
  // queries sort by bucket and enforced, so row i of one belongs to row i of the other.
  auto conn = OpenRaw(path);
  auto kept = conn.Query("SELECT bucket, enforced, total FROM bucket_rows ORDER BY 1, 2");
  auto rows = conn.Query(
      "SELECT bucket, enforced, COUNT(*) FROM sanctions WHERE bucket <> '' AND id <= (SELECT "
      "value FROM meta WHERE key = 'bucket_rows_upto') GROUP BY 1, 2 ORDER BY 1, 2");
  ASSERT_TRUE(kept.has_value() && rows.has_value());
  ASSERT_EQ(kept->size(), rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ((*kept)[i].Text(0), (*rows)[i].Text(0)) << i;
    EXPECT_EQ((*kept)[i].Int64(1), (*rows)[i].Int64(1)) << i;
    EXPECT_EQ((*kept)[i].Int64(2), (*rows)[i].Int64(2)) << i;
  }
}

// The busiest networks are those with the most bans in force, whatever
// their history: a network's rows of every time only bound its count.
TEST_F(SanctionTest, TopBucketsCountOnlyTheBansInForce) {
  const int64_t now = 10'000;
  struct Row {
    std::string value;
    int64_t start, end;
    bool enforced = true;
    std::string lifted_by = "";
  };
  struct Case {
    std::string name;
    std::vector<Row> rows;
    bool detect_only;
    int64_t n;
    std::string want;
  };
  const Row ended{"192.0.2.1", now - 500, now - 1};
  const Case cases[] = {
      {"many ended bans do not outrank fewer in force",
       {ended,
        {"192.0.2.2", now - 500, now - 1},
        {"192.0.2.3", now - 500, now - 1},
        {"192.0.2.4", now - 9, now + 9},
        {"198.51.100.1", now - 9, now + 9},
        {"198.51.100.2", now, now}},
       false,
       0,
       "198.51.100.0/24:2 192.0.2.0/24:1"},
      {"a tie at the limit goes to the lower text, rows of every time aside",
       {{"192.0.2.2", now - 9, now + 9},
        {"192.0.2.3", now - 9, now + 9},
        {"198.51.100.1", now - 9, now + 9},
        {"198.51.100.2", now - 9, now + 9},
        {"198.51.100.3", now - 500, now - 1}},
       false,
       1,
       "192.0.2.0/24:2"},
      {"lifted bans and those that start later are not in force",
       {{"192.0.2.1", now - 9, now + 9, true, "operator"},
        {"192.0.2.2", now + 1, now + 9},
        {"198.51.100.1", now - 9, now + 9}},
       false,
       0,
       "198.51.100.0/24:1"},
      {"the detect-only view counts the bans never enforced",
       {{"192.0.2.1", now - 9, now + 9, false},
        {"198.51.100.1", now - 9, now + 9},
        {"198.51.100.2", now - 9, now + 9}},
       true,
       0,
       "192.0.2.0/24:1"},
      {"ranges carry no network; IPv6 groups by /64",
       {{"192.0.2.0/24", now - 9, now + 9},
        {"2001:db8:0:1::5", now - 9, now + 9},
        {"2001:db8:0:1:ffff::1", now - 9, now + 9}},
       false,
       0,
       "2001:db8:0:1::/64:2"},
      {"nothing in force", {ended}, false, 0, ""},
  };
  // In a batch, the commit takes the rows into the counts; outside one,
  // they stay after the counts' id and the read counts them itself.
  for (const Case& c : cases)
    for (bool batch : {true, false}) {
      SCOPED_TRACE(c.name + (batch ? ", counted" : ", after the counts"));
      TestDir dir;
      auto store = Store::Open(dir.File("agent.db"));
      ASSERT_TRUE(store.has_value());
      if (batch) {
        ASSERT_TRUE(store->Begin().has_value());
      }
      for (const Row& r : c.rows) {
        auto id = store->AddSanction(Ban(r.value, r.start, r.end, r.enforced));
        ASSERT_TRUE(id.has_value()) << id.error().message();
        // The lift is put at now - 1 because the end second still counts: lifted at now, the ban
        // would be in force at now.
        if (!r.lifted_by.empty()) {
          ASSERT_TRUE(
              store->EndSanction(*id, FromUnixSeconds(now - 1), r.lifted_by, "").has_value());
        }
      }
      if (batch) {
        ASSERT_TRUE(store->Commit().has_value());
      }
      store->DetectOnlyView(c.detect_only);
      EXPECT_EQ(Busiest(*store, now, c.n), c.want);
    }
}

// A file from before the counts were kept, or whose counts went wrong: read
// right as it is, and counted afresh from its rows when the agent opens it;
// the counts then follow every change of a row they hold.
TEST_F(SanctionTest, TopBucketsOfAFileWithoutCounts) {
  const std::string path = dir_.File("agent.db");
  const int64_t now = 10'000;
  // Four bans in force in one network are the mark to beat: another network leads only in the case
  // that gives it five.
  for (int i = 1; i <= 4; ++i) Add("198.51.100." + std::to_string(i), now - 9, now + 9);
  // Closes the fixture's store, since the cases open the file anew and edit it raw in between.
  store_.reset();
  struct Case {
    std::string name;
    std::vector<std::string> sql;  // what leaves the counts off
    std::string busiest;
  };
  const Case cases[] = {
      {"from before the counts",
       {"DROP TRIGGER sanctions_bucket_drop", "DROP TRIGGER sanctions_bucket_move",
        "DROP TABLE bucket_rows", "DELETE FROM meta WHERE key LIKE 'bucket_rows_%'"},
       "198.51.100.0/24:4"},
      {"rows stored below the counts' id",
       {"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) INSERT INTO "
        "sanctions (id, value, origin, start_at, end_at, bucket) SELECT -i, '203.0.113.' || i || "
        "'/32', 'ssh', 9991, 10009, '203.0.113.0/24' FROM n"},
       "203.0.113.0/24:5"},
      {"a row gone that the counts hold",
       {"DROP TRIGGER sanctions_bucket_drop", "DELETE FROM sanctions WHERE value = '192.0.2.9/32'"},
       "198.51.100.0/24:4"},
      {"more networks than the fold counts at once, long ended",
       {"DROP TRIGGER sanctions_bucket_drop", "DROP TRIGGER sanctions_bucket_move",
        "DROP TABLE bucket_rows", "DELETE FROM meta WHERE key LIKE 'bucket_rows_%'",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) INSERT "
        "INTO sanctions (value, origin, start_at, end_at, enforced, bucket) SELECT '10.' || (i / "
        "256) || '.' || (i % 256) || '.1/32', 'ssh', 1, 2, i % 2, '10.' || (i / 256) || '.' || (i "
        "% 256) || '.0/24' FROM n"},
       "198.51.100.0/24:4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Committed in a batch, so that this row is within the counts when the file is then edited;
      // the block closes the store first.
      auto store = Store::Open(path);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(store->Begin().has_value());
      ASSERT_TRUE(store->AddSanction(Ban("192.0.2.9", now - 9, now + 9)).has_value());
      ASSERT_TRUE(store->Commit().has_value());
    }
    {
      auto conn = OpenRaw(path);
      for (const std::string& sql : c.sql) ASSERT_TRUE(conn.Exec(sql).has_value()) << sql;
      // Stored after the counts' id, by a writer that does not fold.
      ASSERT_TRUE(conn.Exec("INSERT INTO sanctions (value, origin, start_at, end_at, bucket) "
                            "VALUES ('192.0.2.1/32', 'ssh', ?1, ?2, '192.0.2.0/24'), "
                            "('192.0.2.2/32', 'ssh', ?1, ?2, '192.0.2.0/24')",
                            now - 9, now + 9)
                      .has_value());
    }
    auto old = Store::OpenReadOnly(path);
    ASSERT_TRUE(old.has_value()) << old.error().message();
    EXPECT_EQ(Busiest(*old, now, 1), c.busiest);
    ASSERT_TRUE(old->Close().has_value());
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value());
    ExpectCountsMatchRows(path);
    EXPECT_EQ(Busiest(*store, now, 1), c.busiest);
    {
      // A raw delete does not pass through the Store, so the counts can follow only by the
      // triggers, which some cases dropped and the open must have put back. It also returns the
      // file to the four bans in force for the next case.
      auto conn = OpenRaw(path);
      ASSERT_TRUE(conn.Exec("DELETE FROM sanctions WHERE value LIKE '192.0.2.%' OR value LIKE "
                            "'203.0.113.%'")
                      .has_value());
    }
    ExpectCountsMatchRows(path);
    EXPECT_EQ(Busiest(*store, now, 0), "198.51.100.0/24:4");
  }
  // The counts follow a row that changes network or flag.
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  {
    auto conn = OpenRaw(path);
    ASSERT_TRUE(conn.Exec("UPDATE sanctions SET bucket = '203.0.113.0/24' WHERE value = "
                          "'198.51.100.2/32'")
                    .has_value());
    ASSERT_TRUE(
        conn.Exec("UPDATE sanctions SET enforced = 0 WHERE value = '198.51.100.3/32'").has_value());
  }
  ExpectCountsMatchRows(path);
  // Of the four, address 2 moved to another network and 3 lost its flag, which leaves 1 and 4; the
  // detect-only view then finds 3 alone.
  EXPECT_EQ(Busiest(*store, now, 0), "198.51.100.0/24:2 203.0.113.0/24:1");
  store->DetectOnlyView(true);
  EXPECT_EQ(Busiest(*store, now, 0), "198.51.100.0/24:1");
}

// A long history whose networks of many rows are all gone: the answer is
// the same when the walk of the counts gives up for a scan.
TEST_F(SanctionTest, TopBucketsPastALongHistory) {
  const int64_t now = 10'000'000;
  {
    auto conn = OpenRaw(dir_.File("agent.db"));
    // 5000 networks of two ended bans each, then one ban in force.
    ASSERT_TRUE(conn.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE "
                          "i < 9999) INSERT INTO sanctions (value, origin, start_at, end_at, "
                          "bucket) SELECT '10.' || (i / 512) || '.' || (i / 2 % 256) || '.' || "
                          "(i % 2) || '/32', 'ssh', ?1 - 100 - i, ?1 - 1, '10.' || (i / 512) || "
                          "'.' || (i / 2 % 256) || '.0/24' FROM n",
                          now)
                    .has_value());
  }
  Add("198.51.100.1", now - 9, now + 9);
  EXPECT_EQ(Busiest(*store_, now, 0), "198.51.100.0/24:1");
  EXPECT_EQ(Busiest(*store_, now - 2, 2), "10.0.0.0/24:2 10.0.1.0/24:2");
}

TEST_F(SanctionTest, HistoryOfOneValueNewestStartFirst) {
  // Added out of order, so neither the order of ids nor its reverse gives the expected 500, 300,
  // 100.
  Add("192.0.2.7", 300, 400);
  Add("192.0.2.7", 100, 200, false);
  Add("192.0.2.8", 500, 600);
  Add("192.0.2.7", 500, 450, true, "operator");
  auto rows = store_->SanctionsForValue("192.0.2.7/32");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(UnixSeconds((*rows)[0].start), 500);
  EXPECT_EQ(UnixSeconds((*rows)[1].start), 300);
  EXPECT_EQ(UnixSeconds((*rows)[2].start), 100);
  EXPECT_TRUE(store_->SanctionsForValue("203.0.113.1/32")->empty());
}

TEST_F(SanctionTest, RangesCovering) {
  // Of these, the single addresses must not come back as ranges, the /16 is recorded only, and the
  // /25 starts at 2000, after the 500 asked about.
  Add("192.0.2.0/24", 100, 1000);
  Add("192.0.2.7", 100, 1000);
  Add("192.0.0.0/16", 100, 1000, false);
  Add("192.0.2.0/25", 2000, 3000);  // not yet active
  Add("2001:db8::/32", 100, 1000);
  Add("2001:db8::1", 100, 1000);

  auto values = [&](std::string_view address) {
    auto rows = store_->RangesCovering(*netaddr::Addr::Parse(address), FromUnixSeconds(500));
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    for (const auto& s : *rows) out.push_back(s.value.ToString());
    // The query behind RangesCovering has no ORDER BY, so the texts are sorted before comparing.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(values("192.0.2.7"), std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(values("::ffff:192.0.2.7"), std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_EQ(values("2001:db8::1"), std::vector<std::string>{"2001:db8::/32"});
  EXPECT_TRUE(values("198.51.100.1").empty());
  store_->DetectOnlyView(true);
  EXPECT_TRUE(store_->IsDetectOnlyView());
  EXPECT_EQ(values("192.0.2.7"), std::vector<std::string>{"192.0.0.0/16"});
}

// What lies inside a range and what covers a value, whatever the state,
// against containment worked out here: every branch of the text spans
// (octet-aligned IPv4, a partial octet, the last one, /0; IPv6 groups with
// and without a zero among them) and the whole-table read.
TEST_F(SanctionTest, WithinAndCoveringFollowContainment) {
  const std::vector<std::string> values = {
      "10.1.2.3",       "10.1.2.130",    "10.1.2.0/24",    "10.1.2.128/25",  "10.1.3.4",
      "10.1.20.1",      "10.1.0.0/16",   "10.11.2.3",      "1.2.3.4",        "100.1.2.3",
      "192.0.2.7",      "2001:db8::1",   "2001:db8::/64",  "2001:db8:0:1::/64",
      "2001:db8:1::5",  "2001:db8:1:5::/64", "2001:0:5::/48", "2001:db80::1", "::1",
  };
  // Starts are 50 seconds apart in list order, so newest start first is the list reversed.
  int64_t t = 100;
  for (const std::string& v : values) {
    // Two of them over, one lifted: the state does not matter.
    const int64_t id = Add(v, t, v == "10.1.2.3" || v == "2001:db8::1" ? t + 10 : 5000);
    if (v == "10.1.2.130") {
      ASSERT_TRUE(store_->EndSanction(id, FromUnixSeconds(t + 1), "root", ""));
    }
    t += 50;
  }
  const std::vector<std::string> ranges = {
      "10.1.2.0/24", "10.1.2.128/25", "10.1.2.128/26", "10.1.0.0/20", "10.1.0.0/16",
      "10.0.0.0/8",  "10.0.0.0/7",    "0.0.0.0/0",     "10.1.2.3/32", "2001:db8::/32",
      "2001:db8::/48", "2001:db8:1::/48", "2001::/16", "2000::/3",   "::/0",
      "2001:db8::/64",
  };
  for (const std::string& r : ranges) {
    const netaddr::Prefix range = *ParseValue(r);
    std::vector<std::string> want_inside, want_covering;
    for (const std::string& v : values) {
      const netaddr::Prefix value = *ParseValue(v);
      if (value.addr().Is4() != range.addr().Is4()) continue;
      if (value.bits() > range.bits() && range.Contains(value.addr())) {
        want_inside.push_back(value.ToString());
      }
      if (value.bits() <= range.bits() && value.Contains(range.addr())) {
        want_covering.push_back(value.ToString());
      }
    }
    auto within = store_->SanctionsWithin(range, 100);
    ASSERT_TRUE(within.has_value()) << r << ": " << within.error().message();
    std::vector<std::string> inside;
    for (const Sanction& s : within->shown) inside.push_back(s.value.ToString());
    EXPECT_EQ(within->total, static_cast<int64_t>(want_inside.size())) << r;
    auto covering = store_->SanctionsCovering(range);
    ASSERT_TRUE(covering.has_value()) << r;
    std::vector<std::string> covered;
    for (const Sanction& s : *covering) covered.push_back(s.value.ToString());
    // Newest start first, as the values were added last to first.
    std::reverse(want_inside.begin(), want_inside.end());
    std::reverse(want_covering.begin(), want_covering.end());
    EXPECT_EQ(inside, want_inside) << r;
    EXPECT_EQ(covered, want_covering) << r;
  }
  // At most the number asked for, the newest; the count is of all. With a
  // moment, only the bans in force then.
  auto two = store_->SanctionsWithin(*ParseValue("10.0.0.0/8"), 2);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->shown.size(), 2u);
  EXPECT_EQ(two->shown[0].value.ToString(), "10.11.2.3/32");
  EXPECT_EQ(two->total, 8);
  auto active = store_->SanctionsWithin(*ParseValue("10.1.2.0/24"), 0, FromUnixSeconds(1000));
  ASSERT_TRUE(active.has_value());
  EXPECT_TRUE(active->shown.empty());
  EXPECT_EQ(active->total, 1);  // 10.1.2.128/25; 10.1.2.3 is over, 10.1.2.130 lifted
}

TEST_F(SanctionTest, BadStoredTextsFailTheRowsThatHoldThem) {
  const int64_t good = Add("192.0.2.1", 100, 1000);
  const int64_t bad_value = Add("192.0.2.2", 100, 1000);
  const int64_t bad_ports = Add("192.0.2.3", 100, 1000);
  Poke(bad_value, "value", "not-an-\"address\"");
  Poke(bad_ports, "ports", "22, 80");

  auto list = store_->SanctionsAfter(0, 0);
  // Row 2 comes first by id and stops the read, so the bad ports of row 3 are not reached.
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message(),
            "store: sanction 2 holds invalid value \"not-an-\\\"address\\\"\"");
  auto ports = store_->SanctionsAfter(bad_value, 0);
  ASSERT_FALSE(ports.has_value());
  EXPECT_EQ(ports.error().message(), "store: sanction 3: invalid ports \"22, 80\"");
  auto one = store_->SanctionsAfter(good - 1, 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);

  Poke(good, "value", "garbage");
  // Unlike the lists, the single lookup adds its own prefix to a row's error, so store: appears
  // twice in the message.
  auto active = store_->ActiveSanctionFor("garbage", FromUnixSeconds(500));
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(
      active.error().message(),
      "store: active sanction for garbage: store: sanction 1 holds invalid value \"garbage\"");
}

TEST_F(SanctionTest, WritesInsideABatchAreCountedOnlyWhenTheySucceed) {
  ASSERT_TRUE(store_->Begin().has_value());
  Add("192.0.2.1", 100, 1000);
  // Its value is a default Prefix, refused before a statement runs, so Writes stays at the 1 of
  // the good row.
  Sanction bad;
  EXPECT_FALSE(store_->AddSanction(bad).has_value());
  EXPECT_EQ(store_->Writes(), 1);
  ASSERT_TRUE(store_->Commit().has_value());
}

// A row whose value is not a prefix fails every list that reads it, with
// its own message naming the row, not wrapped again.
TEST_F(SanctionTest, InvalidValueFailsEveryListHoldingIt) {
  Add("192.0.2.1", 100, 1000);
  // Placed between two good rows, to show that the readable ones are not returned in its stead.
  const int64_t bad = Add("192.0.2.2", 100, 1000);
  Add("192.0.2.3", 100, 1000);
  Poke(bad, "value", "garbage");
  const Time now = FromUnixSeconds(500);
  struct Case {
    std::string name;
    std::function<errors::Result<std::vector<Sanction>>()> list;
  };
  const Case cases[] = {
      {"SanctionsAfter", [&] { return store_->SanctionsAfter(0, 0); }},
      {"SanctionsForValue", [&] { return store_->SanctionsForValue("garbage"); }},
      {"ActiveSanctionsFor", [&] { return store_->ActiveSanctionsFor("garbage", now); }},
      {"ActiveSanctionsAfterPool", [&] { return store_->ActiveSanctionsAfterPool(now, 0, 100); }},
      // Not a single address by its text, so read as a range and refused.
      {"RangesCovering",
       [&] { return store_->RangesCovering(*netaddr::Addr::Parse("192.0.2.2"), now); }},
  };
  // The five queries go through a SanctionCollector, whose Finish returns the row's error without
  // the query's prefix, so one message fits them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = c.list();
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(),
              "store: sanction " + std::to_string(bad) + " holds invalid value \"garbage\"");
  }
}

// Every change of a row stamps that row's updated_at with the database's
// clock; other rows and inserts keep 0, and an update that matches no row
// stamps nothing.
TEST_F(SanctionTest, EveryUpdateTouchesOnlyTheChangedRow) {
  struct Case {
    std::string name;
    std::function<errors::Status(int64_t id)> change;
    bool touched;
  };
  // The rows end at 1000: a lift at 500 matches and stamps the row, while one at 5000 fails the
  // end_at > ? condition and leaves 0.
  const Case cases[] = {
      {"UpdateSanction",
       [&](int64_t id) { return store_->UpdateSanction(id, FromUnixSeconds(900), {22}, ""); },
       true},
      {"EndSanction before the end",
       [&](int64_t id) { return store_->EndSanction(id, FromUnixSeconds(500), "operator", "x"); },
       true},
      {"EndSanction after the end",
       [&](int64_t id) { return store_->EndSanction(id, FromUnixSeconds(5000), "operator", "x"); },
       false},
      {"NoteHits", [&](int64_t id) { return store_->NoteHits(id, 1, FromUnixSeconds(400)); }, true},
  };
  auto conn = OpenRaw(dir_.File("agent.db"));
  auto updated_at = [&](int64_t id) {
    return *conn.QueryInt64("SELECT updated_at FROM sanctions WHERE id = ?", id);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = Add("192.0.2.7", 100, 1000);
    const int64_t other = Add("192.0.2.8", 100, 1000);
    EXPECT_EQ(updated_at(id), 0);
    // The stamp has whole seconds of the database's clock, so it is bracketed by two readings of
    // that clock rather than compared with one value; the second may turn in between.
    const int64_t before = *conn.QueryInt64("SELECT unixepoch()");
    ASSERT_TRUE(c.change(id).has_value());
    const int64_t after = *conn.QueryInt64("SELECT unixepoch()");
    if (c.touched) {
      EXPECT_GE(updated_at(id), before);
      EXPECT_LE(updated_at(id), after);
    } else {
      EXPECT_EQ(updated_at(id), 0);
    }
    EXPECT_EQ(updated_at(other), 0);
  }
}

}  // namespace
}  // namespace korvantile::store
