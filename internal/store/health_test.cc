/*
 * Runs a Store against a real database file and checks the health row, its JSON text, and the
 * statistics drawn from the sanctions table. The fixture opens the store, adds sanctions through
 * it, and reads the stored text back over a second raw connection, so what is in the file is
 * checked apart from what the store reports. One fully filled record serves the round trip, the
 * member order and the encoder's repeated beats. The times under test are fixed numbers handed to
 * each call, so the statistics do not depend on the clock; tests of local days also pin the
 * process's TZ.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/health.h"
#include "internal/store/sanction_value.h"
#include "internal/store/stats.h"
#include "internal/store/store.h"
#include "internal/store/test_support.h"

namespace korvantile::store {
namespace {

// Sets TZ for one scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    // Copied into a string, because a later setenv may overwrite or free the storage getenv points
    // to.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // localtime_r need not read TZ again by itself, so without tzset the local days worked out by
    // Midnight could stay in the earlier zone.
    tzset();
  }
  ~ZoneScope() {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // not there is removed again rather than set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// gtest builds a new fixture object for each test, so no rows or view settings pass from one test
// to the next through store_.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = Store::Open(dir_.File("agent.db"));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may dereference store_
    // unchecked.
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_.emplace(std::move(*store));
  }

  // Stores one sanction from Unix seconds; the value is a single address or a CIDR range. It must
  // parse, as the result is dereferenced without a check.
  void Add(std::string_view value, std::string_view origin, int64_t start, int64_t end,
           bool enforced = true) {
    Sanction s;
    s.value = *ParseValue(value);
    s.origin = origin;
    s.start = FromUnixSeconds(start);
    s.end = FromUnixSeconds(end);
    s.enforced = enforced;
    auto id = store_->AddSanction(s);
    // ASSERT returns from this helper alone: the calling test is marked failed but runs on, with
    // the row absent from its counts.
    ASSERT_TRUE(id.has_value()) << id.error().message();
  }

  // Reads over a connection of its own, which sees committed rows only, so a row still waiting in
  // a batch would not show here.
  std::string StoredJson() {
    auto conn = OpenRaw(dir_.File("agent.db"));
    auto json = conn.QueryText("SELECT json FROM health WHERE id = 1");
    EXPECT_TRUE(json.has_value());
    return json.value_or("");
  }

  // Declared before store_ and therefore destroyed after it: the store is gone before its
  // directory object is.
  TestDir dir_;
  std::optional<Store> store_;
};

// updated_at stays unset here: SaveHealth takes the time as an argument, and Health() fills the
// member from the row's own column, not from the JSON.
Health FullRecord() {
  Health h;
  // 90 seconds and 123 nanoseconds; the odd tail shows that the uptime is kept to the nanosecond.
  h.uptime = std::chrono::nanoseconds(90'000'000'123);
  h.lines_read = 1234567;
  h.feeds = {{"spamhaus", 900, 2, 40, 4000, "2026-12-15T10:00:00Z"}};
  h.bytes_read = 1 << 30;
  h.hits = 77;
  h.bans = 5;
  h.absorbed = 3;
  h.withheld = 1;
  h.exemptions = 4;
  h.errors = 2;
  h.pending_verdicts = 6;
  h.read_lag_bytes = 512;
  h.lines_per_sec = 812.5;
  h.rss_bytes = 40 << 20;
  h.heap_bytes = 20 << 20;
  h.tasks = 9;
  h.eval_groups = 11;
  h.eval_events = 12;
  h.shed = 13;
  h.expired = 14;
  h.evicted = 15;
  h.unenforced = 1;
  h.retried = 2;
  h.abandoned = 3;
  h.index_entries = 100;
  h.index_misses = 7;
  h.observing = true;
  h.rules_armed = 3;
  h.rules_total = 4;
  h.blocked_packets = 1000;
  h.blocked_bytes = 64000;
  h.table_present = true;
  h.kernel_elements = 28;
  h.record_elements = 30;
  h.kernel_audits = 4;
  // The origins are given out of name order on purpose of no check here, yet the order test
  // expects fleet:a/b before ssh in the text.
  h.aggregates = {.active_total = 3,
                  .active_ranges = 1,
                  .historical_rows = 10,
                  .by_origin = {{"ssh", 2}, {"fleet:a/b", 1}},
                  .new_1h = 1,
                  .new_24h = 2,
                  .new_7d = 3,
                  .new_today = 2,
                  .new_today_utc = 1,
                  .unban_load = {3, 1.2, 0.4},
                  .report_owed = 1,
                  .report_sent = 2,
                  .report_duplicate = 3,
                  .report_refused = 4};
  h.aggregates_at = 1765792800;
  h.aggregate_cost = std::chrono::milliseconds(35);
  h.lines_load = {10, 5, 2.5};
  h.hits_load = {1, 0.5, 0.25};
  h.bans_load = {0.1, 0.2, 0.3};
  // Encoded under the keys parser_cost and rule_cost, with nginx ahead of sshd although sshd is
  // listed first.
  h.parsers = {{"sshd", {500, 1200}}, {"nginx", {300, 900}}};
  h.rules = {{"ssh-auth", {70, 5, 300}}};
  return h;
}

TEST_F(HealthTest, ReadsBackWhatWasSaved) {
  // A table with no row yet is a success holding an empty optional, not an error.
  auto none = store_->Health();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  const Health saved = FullRecord();
  ASSERT_TRUE(store_->SaveHealth(saved, FromUnixSeconds(1765792830)).has_value());
  // The second save meets the row with id 1 and replaces it, so the later time, 1765792832, is the
  // one read back.
  ASSERT_TRUE(store_->SaveHealth(saved, FromUnixSeconds(1765792832)).has_value());
  auto got = store_->Health();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const Health& h = **got;
  EXPECT_EQ(h.updated_at, FromUnixSeconds(1765792832));
  // Re-encoding what was read gives the stored text: every member came back.
  EXPECT_EQ(*EncodeHealth(h), StoredJson());
  // Comparing texts cannot reveal a member that the encoder itself leaves out, since both texts
  // would lack it; these checks compare the values directly.
  EXPECT_EQ(h.uptime, saved.uptime);
  EXPECT_EQ(h.feeds.size(), 1u);
  EXPECT_EQ(h.feeds[0].applied, "2026-12-15T10:00:00Z");
  EXPECT_EQ(h.lines_per_sec, 812.5);
  EXPECT_EQ(h.aggregates, saved.aggregates);
  EXPECT_EQ(h.parsers.at("nginx").cpu_micros, 900);
  EXPECT_EQ(h.rules.at("ssh-auth").triggers, 5);
  EXPECT_TRUE(h.observing);
  EXPECT_EQ(h.tasks, 9);
  EXPECT_EQ(h.kernel_elements, 28);
  EXPECT_EQ(h.record_elements, 30);
  EXPECT_EQ(h.kernel_audits, 4);
}

// The row of an idle pass goes into the file at once, on its own, and
// leaves the batch unstarted (nothing for its commit to write); one saved
// in a batch that holds decisions is written with them, at their commit.
TEST_F(HealthTest, TheRowGoesInAloneOnlyWhenTheBatchHoldsNothing) {
  struct Case {
    const char* name;
    int64_t hold;   // HoldWrites' bound; 0 none
    bool decided;   // a ban written in the batch first
  };
  const Case cases[] = {
      {"an idle batch", 0, false},
      {"an idle batch of the main view", 1 << 20, false},
      {"a batch with a ban", 0, true},
      {"a batch with a ban, of the main view", 1 << 20, true},
  };
  int64_t at = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Begin, so the whole batch runs under this bound.
    store_->HoldWrites(c.hold);
    ASSERT_TRUE(store_->Begin().has_value());
    if (c.decided) Add(fmt::format("192.0.2.{}", at - 99), "ssh", 50, 5000);
    // Taken after the ban, so that the difference below is the health row's alone.
    const int64_t writes = store_->Writes();
    // A new time for each case keeps the row left by the last one from passing for this one's: in
    // the third case the file still shows 102 while 103 is being saved.
    ++at;
    ASSERT_TRUE(store_->SaveHealth(Health(), FromUnixSeconds(at)).has_value());
    auto raw = OpenRaw(dir_.File("agent.db"));
    // Read before Commit over another connection, which cannot see the batch's uncommitted rows;
    // finding the new time here means the row was committed by itself.
    const int64_t seen = raw.QueryInt64("SELECT updated_at FROM health WHERE id = 1").value_or(0);
    EXPECT_EQ(seen == at, !c.decided) << "seen " << seen;
    // A row that goes in alone is not counted by Writes, while one that joins the batch adds one.
    EXPECT_EQ(store_->Writes(), writes + (c.decided ? 1 : 0));
    ASSERT_TRUE(store_->Commit().has_value());
    EXPECT_EQ(raw.QueryInt64("SELECT updated_at FROM health WHERE id = 1").value_or(0), at);
  }
}

TEST_F(HealthTest, MembersInOrderAndTheEmptyOnesLeftOut) {
  Health h;
  // A zero given here must still appear as "shed":0, while expired and evicted, left untouched,
  // must be absent.
  h.shed = 0;
  ASSERT_TRUE(store_->SaveHealth(h, FromUnixSeconds(100)).has_value());
  const std::string json = StoredJson();
  for (const char* absent :
       {"\"feeds\"", "\"expired\"", "\"evicted\"", "\"kernel_elements\"", "\"record_elements\"",
        "\"kernel_audits\"", "\"parser_cost\"", "\"rule_cost\""}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent << " in " << json;
  }
  EXPECT_NE(json.find("\"shed\":0"), std::string::npos) << json;
  // An empty origin map is written as {}, unlike the empty feeds list and cost maps, which are
  // left out.
  EXPECT_NE(json.find("\"by_origin\":{}"), std::string::npos) << json;
  // The whole record in its order, compact.
  const std::string full = *EncodeHealth(FullRecord());
  // Nested keys stand where they occur in the text, between their parent and the parent's next
  // sibling. A new member is only checked once it is added here at its place.
  const char* order[] = {"uptime",
                         "lines_read",
                         "feeds",
                         "bytes_read",
                         "hits",
                         "bans",
                         "absorbed",
                         "withheld",
                         "exemptions",
                         "errors",
                         "pending_verdicts",
                         "read_lag_bytes",
                         "lines_per_sec",
                         "rss_bytes",
                         "heap_bytes",
                         "tasks",
                         "eval_groups",
                         "eval_events",
                         "shed",
                         "expired",
                         "evicted",
                         "unenforced",
                         "retried",
                         "abandoned",
                         "index_entries",
                         "index_misses",
                         "observing",
                         "rules_armed",
                         "rules_total",
                         "blocked_packets",
                         "blocked_bytes",
                         "table_present",
                         "kernel_elements",
                         "record_elements",
                         "kernel_audits",
                         "aggregates",
                         "active_total",
                         "active_ranges",
                         "historical_rows",
                         "by_origin",
                         "fleet:a/b",
                         "ssh",
                         "new_1h",
                         "new_24h",
                         "new_7d",
                         "new_today",
                         "new_today_utc",
                         "unban_load",
                         "report_owed",
                         "report_sent",
                         "report_duplicate",
                         "report_refused",
                         "aggregates_at",
                         "aggregate_cost_ms",
                         "lines_load",
                         "hits_load",
                         "bans_load",
                         "parser_cost",
                         "nginx",
                         "sshd",
                         "rule_cost"};
  size_t at = 0;
  for (const char* key : order) {
    // The search starts at the last key found, so a key that comes too early is reported as
    // missing. The quotes and colon keep "hits" from matching "hits_load".
    const size_t found = full.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << full;
    at = found;
  }
  // Holds only while no string in FullRecord contains a space.
  EXPECT_EQ(full.find(' '), std::string::npos) << "not compact: " << full;
  EXPECT_TRUE(full.starts_with("{\"uptime\":90000000123,\"lines_read\":1234567,\"feeds\":[{"))
      << full;
}

// Parser and rule names come from configuration files: whatever they hold,
// the record stays one valid JSON text and reads back with the names as
// written, a byte that is not UTF-8 replaced.
TEST(HealthRecord, CostsReadBackUnderTheirNamesWhateverTheNamesHold) {
  struct Case {
    std::string name;
    // Differs from name only for the byte 0xFF, which comes back as U+FFFD, three bytes in UTF-8.
    std::string read;  // the name read back
  };
  const std::vector<Case> cases = {
      {"ssh-auth", "ssh-auth"},
      {"with \"quotes\"", "with \"quotes\""},
      {"back\\slash", "back\\slash"},
      {"tab\there\nand a line", "tab\there\nand a line"},
      {"\x01\x1f", "\x01\x1f"},
      {"d\xc3\xa9j\xc3\xa0 vu", "d\xc3\xa9j\xc3\xa0 vu"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"", ""},
  };
  Health h;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index gives each name costs of its own: the first gets {1, 2} and {3, 4, 5}, the seventh
    // {7, 8} and {9, 10, 11}, so costs read back under the wrong name show up.
    const auto n = static_cast<int64_t>(i);
    h.parsers[cases[i].name] = ParserCost{n + 1, n + 2};
    h.rules[cases[i].name] = RuleCost{n + 3, n + 4, n + 5};
  }
  auto text = EncodeHealth(h);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  auto back = DecodeHealth(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message() << " in " << *text;
  // Equal sizes show that no two names were merged and none was added on the way.
  EXPECT_EQ(back->parsers.size(), cases.size());
  EXPECT_EQ(back->rules.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto n = static_cast<int64_t>(i);
    ASSERT_TRUE(back->parsers.contains(cases[i].read)) << *text;
    EXPECT_EQ(back->parsers.at(cases[i].read), (ParserCost{n + 1, n + 2}));
    ASSERT_TRUE(back->rules.contains(cases[i].read)) << *text;
    EXPECT_EQ(back->rules.at(cases[i].read), (RuleCost{n + 3, n + 4, n + 5}));
  }
}

// Beats one after another give EncodeHealth's text every time, whether the
// record changed only its uptime (its text is then the last one's with the
// new uptime) or something else too.
TEST(HealthEncoder, EachBeatGivesTheTextOfItsRecord) {
  struct Case {
    const char* name;
    std::function<void(Health&)> change;
  };
  // The cases form a sequence, each change applied to what the last left. The uptime goes from
  // 90000000123 to 92000000123 and then, times 1000, to 92000000123000: 11 digits become 14, so a
  // text patched in place must also grow. The later cases change another member between two uptime
  // changes and then shrink the record to an empty one.
  const Case cases[] = {
      {"the first beat", [](Health&) {}},
      {"the uptime alone", [](Health& h) { h.uptime += std::chrono::seconds(2); }},
      {"the uptime to more digits", [](Health& h) { h.uptime *= 1000; }},
      {"the same record again", [](Health&) {}},
      {"the save time alone", [](Health& h) { h.updated_at += std::chrono::seconds(2); }},
      {"a counter", [](Health& h) { h.lines_read += 1; }},
      {"a rule's cost", [](Health& h) { h.rules["ssh-auth"].hits += 1; }},
      {"the aggregates", [](Health& h) { h.aggregates.by_origin["manual"] = 1; }},
      {"the uptime after that", [](Health& h) { h.uptime += std::chrono::seconds(2); }},
      {"an empty record", [](Health& h) { h = Health{}; }},
      {"the empty one's uptime", [](Health& h) { h.uptime = std::chrono::seconds(4); }},
  };
  // One encoder and one record live through the whole loop, since the encoder's reuse of its last
  // text is what is being tested; a new one per case would only test first beats.
  HealthEncoder encoder;
  Health h = FullRecord();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(h);
    auto got = encoder.Encode(h);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // EncodeHealth is given the record alone, so its text serves as the reference for whatever the
    // encoder kept from earlier beats.
    EXPECT_EQ(*got, *EncodeHealth(h));
  }
}

TEST_F(HealthTest, ReadsNeighbouringVersionsAndNamesBadMembers) {
  struct Case {
    std::string name;
    std::string json;
    // The start of the message after "store: health: "; nested members are named by their dotted
    // path.
    std::string fault;  // "" = reads
  };
  const Case cases[] = {
      {"unknown member, no hits", R"({"lines_read":5,"future_member":[1,2],"bans":2})", ""},
      {"empty object", "{}", ""},
      {"hits as text", R"({"hits":"many"})", "member hits is not an integer"},
      {"load of two", R"({"lines_load":[1,2]})", "member lines_load is not a list of 3 numbers"},
      {"bad nested count", R"({"aggregates":{"new_1h":1.5}})",
       "member aggregates.new_1h is not an integer"},
      {"bad rule cost", R"({"rule_cost":{"ssh":{"hits":true}}})",
       "member rule_cost.ssh.hits is not an integer"},
      {"not an object", "[1]", "the record is not an object"},
      {"not JSON", "{\"hits\":", "decoding the record: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row is written past the store, because SaveHealth could not produce these texts.
    auto conn = OpenRaw(dir_.File("agent.db"));
    // On conflict only json is replaced, so updated_at keeps the 7 of the first insert through all
    // the cases, as the check below relies on.
    ASSERT_TRUE(conn.Exec("INSERT INTO health (id, updated_at, json) VALUES (1, 7, ?) "
                          "ON CONFLICT (id) DO UPDATE SET json = excluded.json",
                          c.json)
                    .has_value());
    auto got = store_->Health();
    if (c.fault.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_TRUE(got->has_value());
      // None of the texts that read holds a hits member, so a missing one must come back as 0.
      EXPECT_EQ((*got)->hits, 0);
      EXPECT_EQ((*got)->updated_at, FromUnixSeconds(7));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, because for text that is not JSON more may follow the colon.
    EXPECT_TRUE(got.error().message().starts_with("store: health: " + c.fault))
        << got.error().message();
  }
  auto conn = OpenRaw(dir_.File("agent.db"));
  // The row exists from the loop above, so an UPDATE is enough. Known members on both sides of an
  // unknown one must still be read.
  ASSERT_TRUE(conn.Exec("UPDATE health SET json = ?", R"({"lines_read":5,"x":1,"bans":2})"));
  auto got = store_->Health();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->lines_read, 5);
  EXPECT_EQ((*got)->bans, 2);
}

TEST_F(HealthTest, StatsCountWhatIsActiveByTheViewsFlag) {
  // With no active rows Stats never sets the two ends, so they stay at Time{}.
  auto empty = store_->Stats(FromUnixSeconds(1000));
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->active_total, 0);
  EXPECT_EQ(empty->historical_rows, 0);
  EXPECT_TRUE(empty->active_by_origin.empty());
  EXPECT_EQ(empty->oldest_active_end, Time{});
  EXPECT_EQ(empty->newest_active_end, Time{});

  const int64_t now = 10000;
  Add("192.0.2.1", "ssh", 9000, 12000);
  Add("192.0.2.2", "ssh", 9500, 10000);  // ends at now: still active
  Add("198.51.100.0/24", "fleet:a/b", 9000, 15000);
  Add("2001:db8::/32", "ssh", 1000, 9999);  // ended
  Add("192.0.2.3", "ssh", 10001, 20000);    // not started
  Add("192.0.2.4", "ssh", 9000, 30000, /*enforced=*/false);
  Add("2001:db8::/48", "web", 9000, 30000, /*enforced=*/false);
  auto stats = store_->Stats(FromUnixSeconds(now));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->active_total, 3);
  EXPECT_EQ(stats->active_by_origin,
            (std::map<std::string, int64_t>{{"fleet:a/b", 1}, {"ssh", 2}}));
  EXPECT_EQ(stats->active_ranges, 1);
  // Derived, not queried: 3 active less 1 range.
  EXPECT_EQ(stats->active_singles, 2);
  // All rows count here, ended, not started and detect-only ones alike, which is why the number
  // stays 7 after the view changes.
  EXPECT_EQ(stats->historical_rows, 7);
  EXPECT_EQ(stats->oldest_active_end, FromUnixSeconds(10000));
  EXPECT_EQ(stats->newest_active_end, FromUnixSeconds(15000));

  store_->DetectOnlyView(true);
  stats = store_->Stats(FromUnixSeconds(now));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->active_total, 2);
  EXPECT_EQ(stats->active_ranges, 1);  // an IPv6 /48
  EXPECT_EQ(stats->historical_rows, 7);
  EXPECT_EQ(stats->newest_active_end, FromUnixSeconds(30000));
}

// The counts that walk indexes of the time columns hold over a long
// history: rows that ended long ago, ranges among them, a range that starts
// later, and detect-only rows beside enforced ones.
TEST_F(HealthTest, CountsAndRangesOverALongHistory) {
  const int64_t now = 5'000'000;
  {
    // Row i ends 200 seconds before row i + 1 and each lasts 3599 seconds: row 20000 runs from now
    // - 3600 to now - 1, row 1 from 996600 to 1000199. Every third row is detect-only. The block
    // closes this connection before the store adds its own rows.
    auto conn = OpenRaw(dir_.File("agent.db"));
    // 20,000 ended rows, one in ten a range, the last ended one second before now.
    ASSERT_TRUE(conn.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO sanctions (value, origin, start_at, end_at, enforced) SELECT CASE WHEN "
        "i % 10 = 0 THEN '10.' || (i % 200) || '.0.0/16' ELSE '10.0.' || (i % 200) || '.' || "
        "(i % 250) || '/32' END, 'old', ? - 3600 - (20000 - i) * 200, ? - 1 - (20000 - i) * 200, "
        "i % 3 <> 0 FROM n",
        now, now));
  }
  Add("10.0.1.1", "ssh", now - 60, now + 600);
  Add("10.0.0.0/16", "ssh", now - 60, now + 900);      // covers 10.0.1.1
  Add("10.0.1.0/24", "web", now - 10, now + 60);       // nested in the /16
  Add("10.0.0.0/8", "web", now + 10, now + 60);        // not started
  Add("10.0.1.0/28", "web", now - 10, now + 60, false);  // detect-only
  Add("2001:db8::/48", "fleet:a/b", now - 5, now);     // ends at now: active

  auto stats = store_->Stats(FromUnixSeconds(now));
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->active_total, 4);
  EXPECT_EQ(stats->active_ranges, 3);
  EXPECT_EQ(stats->active_singles, 1);
  EXPECT_EQ(stats->historical_rows, 20006);
  EXPECT_EQ(stats->active_by_origin,
            (std::map<std::string, int64_t>{{"fleet:a/b", 1}, {"ssh", 2}, {"web", 1}}));
  // The /48 ends exactly at now and still counts, so it sets the oldest end.
  EXPECT_EQ(stats->oldest_active_end, FromUnixSeconds(now));
  EXPECT_EQ(stats->newest_active_end, FromUnixSeconds(now + 900));

  struct Case {
    std::string address;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"10.0.1.1", {"10.0.0.0/16", "10.0.1.0/24"}},
      {"::ffff:10.0.1.200", {"10.0.0.0/16", "10.0.1.0/24"}},
      {"10.0.2.1", {"10.0.0.0/16"}},
      {"10.1.0.1", {}},  // only ended ranges cover it
      {"2001:db8::1", {"2001:db8::/48"}},
  };
  for (const Case& c : cases) {
    auto rows = store_->RangesCovering(*netaddr::Addr::Parse(c.address), FromUnixSeconds(now));
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<std::string> got;
    for (const Sanction& r : *rows) got.push_back(r.value.ToString());
    // Sorted so that the check does not depend on the order in which the rows are returned.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.address;
  }

  auto activity = store_->Activity(FromUnixSeconds(now));
  ASSERT_TRUE(activity.has_value()) << activity.error().message();
  // The newest ended row started an hour ago; the detect-only row is not counted.
  EXPECT_EQ(activity->last_hour, 6);
}

TEST_F(HealthTest, UnbanLoadIsEndsPerMinute) {
  const int64_t now = 100000;
  // Three ends in the last minute, three more within five: 3, 6/5, 6/15.
  for (int64_t end : {now, now - 30, now - 59}) Add("192.0.2.1", "ssh", 1000, end);
  // The window leaves out its lower edge, so an end at now - 60 misses the one-minute count and
  // falls to the five-minute one; now - 299 is just inside five minutes.
  for (int64_t end : {now - 60, now - 200, now - 299}) Add("192.0.2.1", "ssh", 1000, end);
  Add("192.0.2.1", "ssh", 1000, now - 900);  // on the 15-minute edge: out
  Add("192.0.2.1", "ssh", 1000, now + 1);    // still running
  Add("192.0.2.1", "ssh", 1000, now - 10, /*enforced=*/false);
  auto load = store_->UnbanLoadAvg(FromUnixSeconds(now));
  ASSERT_TRUE(load.has_value()) << load.error().message();
  EXPECT_DOUBLE_EQ((*load)[0], 3);
  EXPECT_DOUBLE_EQ((*load)[1], 1.2);
  EXPECT_DOUBLE_EQ((*load)[2], 0.4);
  // Only the detect-only row, ended ten seconds ago, is left: one end over one minute.
  store_->DetectOnlyView(true);
  load = store_->UnbanLoadAvg(FromUnixSeconds(now));
  ASSERT_TRUE(load.has_value());
  EXPECT_DOUBLE_EQ((*load)[0], 1);
}

TEST(Midnight, LocalAndUtcDayBoundaries) {
  // Must outlive the loop below, as Midnight reads the process's zone at each call.
  ZoneScope berlin("Europe/Berlin");
  struct Case {
    std::string name;
    int64_t at;
    Zone zone;
    int64_t want;
  };
  // The change days are not 24 hours long, so taking the clock time off the instant would miss: in
  // spring 23:30 lies 81000 seconds (22.5 hours) after midnight, in autumn 88200 (24.5 hours). The
  // "ordinary day" and "utc" cases share one instant, already 16 December in Berlin but still the
  // 15th in UTC.
  const Case cases[] = {
      // 2026-03-29 is the spring change in Berlin (02:00 CET -> 03:00 CEST):
      // 23:30 CEST that day is 21:30Z; its midnight is 00:00 CET = 23:00Z the day before.
      {"spring change day", 1774819800, Zone::kLocal, 1774738800},
      // 2026-10-25, autumn change (03:00 CEST -> 02:00 CET): 23:30 CET is
      // 22:30Z; midnight was 00:00 CEST = 22:00Z the day before.
      {"autumn change day", 1792967400, Zone::kLocal, 1792879200},
      {"ordinary day", 1797377400, Zone::kLocal, 1797375600},  // 2026-12-16 00:30 CET
      {"utc", 1797377400, Zone::kUTC, 1797292800},
      {"before 1970", -1, Zone::kUTC, -86400},
  };
  for (const Case& c : cases) {
    // For -1 the division gives day 0 with remainder -1, so the floor steps back to day -1, or
    // -86400.
    EXPECT_EQ(UnixSeconds(Midnight(FromUnixSeconds(c.at), c.zone)), c.want) << c.name;
  }
}

TEST_F(HealthTest, ActivityCountsFromEachBoundary) {
  // Set before Activity runs, which takes its local midnight from the process's zone.
  ZoneScope zone("America/New_York");
  // 2026-12-16 03:00 UTC = 2026-12-15 22:00 EST.
  const int64_t now = 1797390000;
  // The two midnights lie 3 and 22 hours before now, so a row started between them belongs to the
  // local day but not to the UTC one.
  const int64_t utc_midnight = 1797379200;                 // 2026-12-16 00:00Z
  const int64_t local_midnight = 1797310800;               // 2026-12-15 00:00 EST
  Add("192.0.2.1", "ssh", now - 60, now + 600);            // last hour, both days
  Add("192.0.2.2", "ssh", utc_midnight - 1, now + 600);    // 24h, local day only
  Add("192.0.2.3", "ssh", local_midnight, now + 600);      // 24h, local day (on the edge)
  Add("192.0.2.4", "ssh", local_midnight - 1, now + 600);  // 24h, before the local day
  Add("192.0.2.7", "ssh", now - 2 * 86400, now + 600);     // the last week only
  Add("192.0.2.5", "ssh", now - 8 * 86400, now + 600);     // older than a week
  // Within every window, but left out until the view is switched to detect-only rows below.
  Add("192.0.2.6", "ssh", now - 30, now + 600, /*enforced=*/false);
  auto a = store_->Activity(FromUnixSeconds(now));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->last_hour, 1);
  // The windows overlap and a row counts in each one it reaches: the first four rows make 4, and
  // the two-day-old one brings the week to 5.
  EXPECT_EQ(a->last_24h, 4);
  EXPECT_EQ(a->last_7d, 5);
  EXPECT_EQ(a->today, 3);
  EXPECT_EQ(a->today_utc, 1);
  store_->DetectOnlyView(true);
  a = store_->Activity(FromUnixSeconds(now));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->last_hour, 1);
  EXPECT_EQ(a->last_7d, 1);
}

}  // namespace
}  // namespace korvantile::store
