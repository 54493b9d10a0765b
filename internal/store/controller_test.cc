/*
 * Exercises the controller row, the change feed and the handling of fleet copies against a real
 * database file. Rows go in through Store, while a second raw connection sets update times or
 * reads tables directly. Seeding update times first drops the trigger that would overwrite them.
 * Many expectations rest on ids counting up from 1 in a new file, so the order of the inserts is
 * part of each case.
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

// Gives each test a store over its own directory; a test that needs several files opens further
// ones itself.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // The optional lets the store be opened here, where a failure can be reported, and not in the
    // fixture's constructor.
    store_.emplace(std::move(*store));
  }

  int64_t Add(std::string_view value, std::string_view origin, int64_t start, int64_t end) {
    Sanction s;
    s.value = *ParseValue(value);
    s.origin = origin;
    s.start = FromUnixSeconds(start);
    s.end = FromUnixSeconds(end);
    s.enforced = true;
    auto id = store_->AddSanction(s);
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return *id;
  }

  // Sets updated_at as the trigger would have at that second; the trigger
  // itself writes the wall clock, so it is dropped for the seeding.
  void Touch(int64_t id, int64_t at) {
    auto conn = OpenRaw(dir_.File("agent.db"));
    ASSERT_TRUE(conn.Exec("DROP TRIGGER IF EXISTS sanctions_touch").has_value());
    ASSERT_TRUE(conn.Exec("UPDATE sanctions SET updated_at = ? WHERE id = ?", at, id).has_value());
  }

  // Asks for the first row above id - 1, so Get(7) reads one row after 6. The id must exist, or
  // the next higher row would come back instead.
  Sanction Get(int64_t id) {
    auto rows = store_->SanctionsAfter(id - 1, 1);
    EXPECT_TRUE(rows.has_value() && rows->size() == 1);
    return rows->front();
  }

  Enrolment Row() {
    auto e = store_->Enrolment();
    EXPECT_TRUE(e.has_value()) << e.error().message();
    return *e;
  }

  // Declared before the store so that it is destroyed after it: the database is closed while its
  // directory object still lives.
  TestDir dir_;
  std::optional<Store> store_;
};

// Walks one controller row through its life in order: absent, enrolled, synced, failed, enrolled
// again, left. Each step checks the state the one before it wrote, so the steps cannot be
// reordered.
TEST_F(ControllerTest, EnrolmentSyncAndLeave) {
  EXPECT_FALSE(Row().Enrolled());
  EXPECT_EQ(Row().hostname, "");
  // A sync before any enrolment writes nothing.
  ASSERT_TRUE(store_->SaveSync({.config_revision = "r1"}, FromUnixSeconds(50)).has_value());
  // Still empty because the UPDATE found no row with id 1.
  EXPECT_EQ(Row().config_revision, "");

  ASSERT_TRUE(
      store_->SaveEnrolment("web-1", "secret", "ab:cd", "2.1", FromUnixSeconds(100)).has_value());
  // This is 2^64 - 6, stored as -6. Together with the lift cursor of exactly 2^63, the lowest
  // int64, it shows that the bit copy works both ways.
  constexpr uint64_t kHigh = std::numeric_limits<uint64_t>::max() - 5;  // above 2^63
  const SyncState sync{.config_revision = "r7",
                       .fleet_cursor = kHigh,
                       .lift_cursor = (uint64_t{1} << 63),
                       .order_cursor = 42,
                       .acked_cursor = 17,
                       .controller_version = "2.2",
                       .last_error = "",
                       .clock_skew = -3};
  ASSERT_TRUE(store_->SaveSync(sync, FromUnixSeconds(200)).has_value());
  ASSERT_TRUE(store_->SetControllerState("detect-only").has_value());
  ASSERT_TRUE(store_->SyncFailed("controller unreachable").has_value());
  // SyncFailed ran after SaveSync, so its text replaces the empty last_error while last_sync stays
  // at 200.
  Enrolment e = Row();
  EXPECT_TRUE(e.Enrolled());
  EXPECT_EQ(e.hostname, "web-1");
  EXPECT_EQ(e.fingerprint, "ab:cd");
  EXPECT_EQ(e.enrolled_at, FromUnixSeconds(100));
  EXPECT_EQ(e.config_revision, "r7");
  EXPECT_EQ(e.fleet_cursor, kHigh);
  EXPECT_EQ(e.lift_cursor, uint64_t{1} << 63);
  EXPECT_EQ(e.order_cursor, 42u);
  EXPECT_EQ(e.acked_cursor, 17);
  EXPECT_EQ(e.last_sync, FromUnixSeconds(200));
  EXPECT_EQ(e.controller_version, "2.2");
  EXPECT_EQ(e.last_error, "controller unreachable");
  EXPECT_EQ(e.clock_skew, -3);
  EXPECT_EQ(e.controller_state, "detect-only");

  // Enrolling again starts the conversation afresh but keeps the orders,
  // the skew and the controller's word.
  ASSERT_TRUE(
      store_->SaveEnrolment("web-1b", "secret2", "", "2.3", FromUnixSeconds(300)).has_value());
  e = Row();
  EXPECT_EQ(e.hostname, "web-1b");
  EXPECT_EQ(e.credential, "secret2");
  EXPECT_EQ(e.fingerprint, "");
  EXPECT_EQ(e.controller_version, "2.3");
  EXPECT_EQ(e.enrolled_at, FromUnixSeconds(300));
  EXPECT_EQ(e.config_revision, "");
  EXPECT_EQ(e.fleet_cursor, 0u);
  EXPECT_EQ(e.lift_cursor, 0u);
  EXPECT_EQ(e.acked_cursor, 0);
  EXPECT_EQ(e.last_sync, Time{});
  EXPECT_EQ(e.last_error, "");
  EXPECT_EQ(e.order_cursor, 42u);
  EXPECT_EQ(e.clock_skew, -3);
  EXPECT_EQ(e.controller_state, "detect-only");
  auto conn = OpenRaw(dir_.File("agent.db"));
  // Two enrolments leave one row, since the second updated the first.
  EXPECT_EQ(*conn.QueryInt64("SELECT COUNT(*) FROM controller"), 1);

  ASSERT_TRUE(store_->Leave().has_value());
  e = Row();
  EXPECT_FALSE(e.Enrolled());
  EXPECT_EQ(e.fingerprint, "");
  EXPECT_EQ(e.controller_state, "");
  EXPECT_EQ(e.hostname, "web-1b");
  EXPECT_EQ(e.enrolled_at, FromUnixSeconds(300));
  EXPECT_EQ(e.order_cursor, 42u);
}

// Each case lays out its ids as changed old rows, then untouched old rows, then fresh rows above
// the cursor, and checks both the length of the page and every id in it.
TEST_F(ControllerTest, ChangedSinceGivesChangedOldRowsFirstThenNewOnes) {
  struct Case {
    std::string name;
    int changed_old;  // old rows updated since
    int untouched_old;
    int fresh;  // rows above the cursor
    int limit;
    size_t want;
  };
  // A limit of 0 asks for the default page of 1000. The first case fills it with changed rows
  // alone, so its 5 fresh rows are left out; the third has room for 3 fresh rows after 3 changed
  // ones.
  const Case cases[] = {
      {"a full page of changed old rows", 1000, 3, 5, 0, 1000},
      {"a few changed, then the new", 3, 4, 5, 0, 8},
      {"limit cuts the new rows", 3, 4, 5, 6, 6},
      {"nothing changed", 0, 4, 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    auto store = Store::Open(dir.File("agent.db"));
    ASSERT_TRUE(store.has_value());
    // One batch spares a commit for each of up to 1008 rows.
    ASSERT_TRUE(store->Begin().has_value());
    Sanction s;
    s.value = *ParseValue("192.0.2.1");
    s.origin = "ssh";
    s.end = FromUnixSeconds(9000);
    for (int i = 0; i < c.changed_old + c.untouched_old + c.fresh; ++i) {
      ASSERT_TRUE(store->AddSanction(s).has_value());
    }
    ASSERT_TRUE(store->Commit().has_value());
    // Ids start at 1 in the new file, so the number of old rows is also the highest old id.
    const int64_t cursor = c.changed_old + c.untouched_old;
    {
      auto conn = OpenRaw(dir.File("agent.db"));
      // With the trigger in place the updates below would fire it, and the wall clock would
      // replace the chosen times.
      ASSERT_TRUE(conn.Exec("DROP TRIGGER sanctions_touch").has_value());
      // Changed old rows are the odd ones first, so order by id shows.
      ASSERT_TRUE(conn.Exec("UPDATE sanctions SET updated_at = 5000 WHERE id <= ?", c.changed_old)
                      .has_value());
      ASSERT_TRUE(conn.Exec("UPDATE sanctions SET updated_at = 100 WHERE id > ? AND id <= ?",
                            c.changed_old, cursor)
                      .has_value());
    }
    // The mark at 4940 lies between the two seeded times: rows at 5000 are changed, rows at 100
    // are not.
    auto rows = store->ChangedSince(cursor, {FromUnixSeconds(4940), 0}, c.limit);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    ASSERT_EQ(rows->size(), c.want);
    for (size_t i = 0; i < rows->size(); ++i) {
      const int64_t id = (*rows)[i].id;
      if (i < static_cast<size_t>(c.changed_old)) {
        EXPECT_EQ(id, static_cast<int64_t>(i) + 1);
      } else {
        // In the second case the cursor is 7, so position 3, the first after the changed rows,
        // must hold id 7 + 0 + 1 = 8.
        EXPECT_EQ(id, cursor + static_cast<int64_t>(i - c.changed_old) + 1);
      }
    }
  }
}

TEST_F(ControllerTest, ChangedSinceFollowsUpdateTimeThenId) {
  for (int i = 0; i < 4; ++i) Add("192.0.2.9", "ssh", 100, 200);
  {
    auto conn = OpenRaw(dir_.File("agent.db"));
    ASSERT_TRUE(conn.Exec("DROP TRIGGER sanctions_touch").has_value());
    // A comparison is 1 or 0 in SQLite, so even ids get 200 and odd ids 300. The order by time and
    // then id is 2, 4, 1, 3, which an order by id alone would not give.
    ASSERT_TRUE(
        conn.Exec("UPDATE sanctions SET updated_at = 300 - 100 * (id % 2 = 0)").has_value());
  }
  struct Case {
    const char* name;
    ChangeMark after;
    std::vector<int64_t> want;
  };
  // The second mark stands on row 2 at 200: row 4 shares that second but has a higher id, so it
  // still comes. The last mark names the final row itself, which must not be returned again.
  const Case cases[] = {
      {"from the start", {}, {2, 4, 1, 3}},
      {"the rest of a second after a row of it", {FromUnixSeconds(200), 2}, {4, 1, 3}},
      {"after the last row of a second", {FromUnixSeconds(200), 4}, {1, 3}},
      {"after everything", {FromUnixSeconds(300), 3}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cursor is the highest id, so the part for unseen rows stays empty and the mark alone
    // decides.
    auto rows = store_->ChangedSince(4, c.after, 0);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<int64_t> ids;
    for (const Sanction& s : *rows) ids.push_back(s.id);
    EXPECT_EQ(ids, c.want);
    // updated_at must be filled in, since a caller builds its next mark from the last row's time
    // and id.
    for (const Sanction& s : *rows) {
      EXPECT_EQ(s.updated_at, FromUnixSeconds(s.id % 2 == 0 ? 200 : 300));
    }
  }
}

// Rows 1 and 2 come through the default mark and rows 3 and 4 through the cursor, four in all with
// none repeated.
TEST_F(ControllerTest, ChangedSinceZeroTimeTakesEveryRowUpToTheCursor) {
  for (int i = 0; i < 4; ++i) Add("192.0.2.9", "ssh", 100, 200);
  auto rows = store_->ChangedSince(2, {}, 0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  // A row above the cursor never updated comes once, in the second part.
  EXPECT_EQ((*rows)[2].id, 3);
  EXPECT_EQ((*rows)[3].id, 4);
}

TEST_F(ControllerTest, EndDuplicateCopiesKeepsTheCopyEndingLastOnce) {
  const int64_t now = 30000;
  // Ids 1..6 are other rows, so the group sits at ids 7, 8, 9.
  const int64_t past_copy = Add("203.0.113.9", "fleet:web-2/ssh", 1000, 29000);
  // Both of these ended before now, 30000, so they are neither ended again nor counted as rivals
  // of the running copies.
  const int64_t past_twin = Add("203.0.113.9", "fleet:web-2/ssh", 1000, 29500);
  const int64_t local = Add("203.0.113.9", "FLEET:web-2/ssh", 1000, 36000);  // not a fleet copy
  const int64_t local_twin = Add("203.0.113.9", "FLEET:web-2/ssh", 1000, 43200);
  // The next two have no twin: one is alone for its address, the other differs from the group by a
  // start one second later.
  const int64_t single = Add("198.51.100.1", "fleet:web-3/http", 1000, 43200);
  const int64_t other_start = Add("203.0.113.9", "fleet:web-2/ssh", 1001, 36000);
  const int64_t a = Add("203.0.113.9", "fleet:web-2/ssh", 1000, 36000);  // 10:00
  const int64_t b = Add("203.0.113.9", "fleet:web-2/ssh", 1000, 43200);  // 12:00
  const int64_t c = Add("203.0.113.9", "fleet:web-2/ssh", 1000, 43200);  // 12:00
  ASSERT_EQ(a, 7);
  ASSERT_EQ(b, 8);
  ASSERT_EQ(c, 9);
  const CopiesEnded ended = store_->EndDuplicateCopies(FromUnixSeconds(now));
  ASSERT_TRUE(ended.ok()) << ended.status.error().message();
  // Rows 7 and 9 end. Row 8 stays because it outlasts 7 and has a lower id than 9, which ends at
  // the same time.
  EXPECT_EQ(ended.ended, 2);
  for (int64_t id : {a, c}) {
    const Sanction s = Get(id);
    EXPECT_EQ(s.end, FromUnixSeconds(now)) << id;
    EXPECT_EQ(s.lifted_by, "korvantile");
    EXPECT_EQ(s.lift_reason,
              "the same fleet copy was recorded more than once — the one ending last stays");
  }
  for (int64_t id : {b, past_copy, past_twin, local, local_twin, single, other_start}) {
    EXPECT_EQ(Get(id).lifted_by, "") << id;
  }
  EXPECT_EQ(Get(past_copy).end, FromUnixSeconds(29000));
  auto conn = OpenRaw(dir_.File("agent.db"));
  auto mark = conn.QueryText("SELECT value FROM meta WHERE key = 'duplicate_copies_ended'");
  ASSERT_TRUE(mark.has_value());
  // 30000 seconds are 8 hours and 20 minutes.
  EXPECT_EQ(*mark, "1970-01-01T08:20:00Z");

  // A second run finds the mark and ends nothing, even a new duplicate.
  Add("203.0.113.9", "fleet:web-2/ssh", 1000, 43200);
  // The row just added ties with row 8 and would be ended by a fresh run; the mark returns before
  // the update.
  const CopiesEnded again = store_->EndDuplicateCopies(FromUnixSeconds(now));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.ended, 0);
}

// Checks the strict end bound first, while the ended copy is the only row, then the choice among
// several.
TEST_F(ControllerTest, ActiveCopyIsTheRunningOneEndingLast) {
  const int64_t ended = Add("203.0.113.9", "fleet:web-2/ssh", 1000, 2000);
  auto none = store_->ActiveCopy("203.0.113.9/32", "fleet:web-2/ssh", FromUnixSeconds(1000),
                                 FromUnixSeconds(2000));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value()) << "a copy ending at now is not running";
  const int64_t first = Add("203.0.113.9", "fleet:web-2/ssh", 1000, 5000);
  Add("203.0.113.9", "fleet:web-2/ssh", 1000, 5000);
  Add("203.0.113.9", "fleet:web-2/ssh", 999, 9000);   // another start
  Add("203.0.113.9", "fleet:web-3/ssh", 1000, 9000);  // another origin
  // The last two rows run until 9000 and would win if the start or the origin were ignored. The
  // two that match tie at 5000, so the lower id is expected.
  auto found = store_->ActiveCopy("203.0.113.9/32", "fleet:web-2/ssh", FromUnixSeconds(1000),
                                  FromUnixSeconds(2000));
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, first);
  EXPECT_NE((*found)->id, ended);
}

}  // namespace
}  // namespace korvantile::store
