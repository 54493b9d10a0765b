#include "internal/agent/health.h"
#include "internal/feed/list_testing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/feeds.h"
#include "internal/agent/load_window.h"
#include "internal/nft/test_namespace.h"
#include "internal/testutil/eventually.h"

namespace korvantile::agent {
namespace {

using testing::Ban;
using testing::kBase;
using testing::kSec;
constexpr int64_t kMinute = 60 * kSec;

TEST(LoadWindowTest, RatesPerMinuteOverOneFiveAndFifteen) {
  struct Sample {
    int64_t at;  // from the first sample
    int64_t value;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    int64_t now;  // from the first sample
    int64_t current;
    store::LoadAvg want;
  };
  const Case cases[] = {
      {"the first call", {{0, 40}}, 0, 40, {0, 0, 0}},
      // Six in the last five minutes, three of them in the last one.
      {"three in a minute, six in five",
       {{0, 10}, {4 * kMinute, 13}, {5 * kMinute, 16}},
       5 * kMinute,
       16,
       {3, 1.2, 0.4}},
      // One minute in: the growth over that minute, and a fifteenth of it.
      {"one minute after the first", {{0, 0}, {kMinute, 30}}, kMinute, 30, {30, 6, 2}},
      // Samples every 5 minutes over an hour: the newest older than 15
      // minutes is kept, so the 15-minute rate still reads its full span.
      {"an hour of samples",
       {{0, 0},
        {5 * kMinute, 50},
        {10 * kMinute, 100},
        {15 * kMinute, 150},
        {20 * kMinute, 200},
        {25 * kMinute, 250},
        {30 * kMinute, 300}},
       30 * kMinute,
       300,
       {0, 10, 10}},
  };
  for (const Case& c : cases) {
    LoadWindow w;
    for (const Sample& s : c.samples) w.Add(kBase + s.at, s.value);
    const store::LoadAvg got = w.Load(kBase + c.now, c.current);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_DOUBLE_EQ(got[i], c.want[i]) << c.name << " " << i;
  }
}

TEST(LoadWindowTest, AtTakesTheFirstSampleAtOrAfter) {
  LoadWindow w;
  EXPECT_EQ(w.At(kBase), 0);
  w.Add(kBase, 1);
  w.Add(kBase + 10 * kSec, 2);
  EXPECT_EQ(w.At(kBase - kSec), 1);
  EXPECT_EQ(w.At(kBase + kSec), 2);
  EXPECT_EQ(w.At(kBase + 10 * kSec), 2);
  EXPECT_EQ(w.At(kBase + 11 * kSec), 2);  // all older: the newest
  // Sixteen minutes on, the sample of kBase goes, the one just older than
  // the span stays.
  w.Add(kBase + 16 * kMinute, 3);
  EXPECT_EQ(w.At(0), 2);
}

TEST(HealthText, CostDurations) {
  const struct {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {850, "850ns"},
      {1001, "1.001µs"},
      {1500, "1.5µs"},
      {40'000, "40µs"},
      {2'250'000, "2.25ms"},
      {30'500'000'000, "30.5s"},
      {90'500'000'000, "1m30.5s"},
      {7'200'000'000'000, "2h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(CostText(c.nanos), c.text) << c.nanos;
}

TEST(HealthText, AggregateIntervalFollowsTheCost) {
  EXPECT_EQ(AggregateInterval(2 * kSec), 40 * kSec);
  EXPECT_EQ(AggregateInterval(300'000'000), 10 * kSec);
  EXPECT_EQ(AggregateInterval(0), 10 * kSec);
}

class Warnings : public ::testing::Test {
 protected:
  // The records one call logs.
  std::vector<log::Record> During(const std::function<void(HealthWarnings&)>& call) {
    const size_t before = logs_->Records().size();
    call(w_);
    std::vector<log::Record> all = logs_->Records();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }
  std::vector<std::string> MessagesDuring(const std::function<void(HealthWarnings&)>& call) {
    std::vector<std::string> out;
    for (const log::Record& r : During(call)) out.push_back(r.message);
    return out;
  }

  // The entries of a map as a source of counters, in name order.
  template <typename Stats>
  static HealthWarnings::Source<Stats> InNameOrder(const std::map<std::string, Stats>& m) {
    return [&m](const auto& each) {
      for (const auto& [name, s] : m) each(name, s);
    };
  }

  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  HealthWarnings w_{log::Logger(logs_)};
};

// Each value is one call; what each call says is checked, so that a
// warning comes once per episode and its recovery once.
TEST_F(Warnings, BacklogAndOwedReportsWarnOncePerEpisode) {
  const std::string behind = "falling behind on reads";
  const std::string caught = "caught up on reads";
  const std::string piling =
      "reports are piling up — the sender is failing or the allowance is short; tavrik report can "
      "drain the backlog";
  const std::string drained = "report backlog drained";
  struct Case {
    const char* name;
    std::function<void(HealthWarnings&, int64_t)> call;
    std::vector<std::pair<int64_t, std::vector<std::string>>> steps;
  };
  const Case cases[] = {
      {"backlog",
       [](HealthWarnings& w, int64_t v) { w.Backlog(v, 1234.9); },
       {{(16 << 20) - 1, {}},
        {16 << 20, {behind}},
        {20 << 20, {}},
        {2 << 20, {}},
        {1 << 20, {caught}},
        {0, {}},
        {16 << 20, {behind}}}},
      {"owed reports",
       [](HealthWarnings& w, int64_t v) { w.Owed(v); },
       {{9999, {}},
        {10000, {piling}},
        {20000, {}},
        {1001, {}},
        {1000, {drained}},
        {0, {}},
        {10000, {piling}}}},
  };
  for (const Case& c : cases) {
    for (const auto& [value, said] : c.steps) {
      EXPECT_EQ(MessagesDuring([&](HealthWarnings& w) { c.call(w, value); }), said)
          << c.name << " at " << value;
    }
  }
  const auto warned = During([](HealthWarnings& w) { w.Backlog(1 << 20, 0); });
  ASSERT_EQ(warned.size(), 1u);  // the backlog episode above is still on
  const auto again = During([](HealthWarnings& w) { w.Backlog(32 << 20, 1234.9); });
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(log::AttrText(again[0], "behind"), "32.0MB");
  EXPECT_EQ(log::AttrText(again[0], "rate"), "1234");
}

TEST_F(Warnings, AbandonedElementsAreSaidAsTheyGrow) {
  EXPECT_TRUE(During([](HealthWarnings& w) { w.Abandoned(0); }).empty());
  const auto first = During([](HealthWarnings& w) { w.Abandoned(3); });
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(log::AttrText(first[0], "new"), "3");
  EXPECT_EQ(log::AttrText(first[0], "total"), "3");
  EXPECT_TRUE(During([](HealthWarnings& w) { w.Abandoned(3); }).empty());
  const auto more = During([](HealthWarnings& w) { w.Abandoned(5); });
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(log::AttrText(more[0], "new"), "2");
}

TEST_F(Warnings, ExpensiveParsersAndRulesAreSaidOncePerRun) {
  const std::string parser =
      "parser is expensive — its prefilter lets too much through, or its pattern is heavy";
  const std::string rule = "rule is expensive — a wide window or match is holding too much state";
  // 199,999 lines at any cost say nothing; 200,000 at 1001 ns a line say it.
  std::map<std::string, parse::Stats> parsers = {
      {"cheap", {200'000, 200'000 * 1000}},
      {"young", {199'999, 199'999 * 5000}},
      {"heavy", {200'000, 200'000 * 1001}},
  };
  std::map<std::string, eval::RuleStats> rules;
  rules["wide"].hits = 200'000;
  rules["wide"].triggers = 7;
  rules["wide"].cpu_nanos = 200'000ll * 25'001;
  rules["heavy"].hits = 200'000;  // the same name as a parser: a rule of its own
  rules["heavy"].cpu_nanos = 200'000ll * 25'000;

  std::map<std::string, store::ParserCost> pc;
  std::map<std::string, store::RuleCost> rc;
  const auto said = During([&](HealthWarnings& w) {
    w.Parsers(InNameOrder(parsers), &pc);
    w.Rules(InNameOrder(rules), &rc);
  });
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].message, parser);
  EXPECT_EQ(log::AttrText(said[0], "parser"), "heavy");
  EXPECT_EQ(log::AttrText(said[0], "avg_per_line"), "1.001µs");
  EXPECT_EQ(log::AttrText(said[0], "lines"), "200000");
  EXPECT_EQ(said[1].message, rule);
  EXPECT_EQ(log::AttrText(said[1], "rule"), "wide");
  EXPECT_EQ(log::AttrText(said[1], "avg_per_hit"), "25.001µs");
  EXPECT_EQ(pc["heavy"].lines, 200'000);
  EXPECT_EQ(pc["heavy"].cpu_micros, 200'200);
  EXPECT_EQ(rc["wide"].triggers, 7);
  EXPECT_EQ(rc["wide"].cpu_micros, 5'000'200);

  // Later calls, however costly, say nothing more of the same names.
  parsers["heavy"] = {400'000, 400'000ll * 9000};
  rules["wide"].cpu_nanos *= 4;
  EXPECT_TRUE(During([&](HealthWarnings& w) {
                w.Parsers(InNameOrder(parsers), &pc);
                w.Rules(InNameOrder(rules), &rc);
              }).empty());
}

// The costs are kept from one reading to the next and brought to each in
// place: whatever names the last one held, they end as the new reading's.
TEST_F(Warnings, CostsAreTheLatestReadingsWhateverNamesCameAndWent) {
  using Costs = std::map<std::string, int64_t>;
  struct Case {
    std::string name;
    Costs before;
    Costs now;
  };
  const std::vector<Case> cases = {
      {"the same names", {{"a", 1}, {"b", 2}}, {{"a", 5}, {"b", 6}}},
      {"names between, before and after", {{"b", 1}, {"d", 2}}, {{"a", 3}, {"c", 4}, {"e", 5}}},
      {"some gone, some new", {{"a", 1}, {"c", 2}, {"e", 3}}, {{"b", 4}, {"c", 5}, {"f", 6}}},
      {"all gone", {{"a", 1}, {"b", 2}}, {}},
      {"all new", {}, {{"a", 1}, {"b", 2}}},
  };
  for (const Case& c : cases) {
    const auto parsers = [](const Costs& lines) {
      std::map<std::string, parse::Stats> out;
      for (const auto& [name, n] : lines) out[name] = {n, 0};
      return out;
    };
    const auto rules = [](const Costs& hits) {
      std::map<std::string, eval::RuleStats> out;
      for (const auto& [name, n] : hits) out[name].hits = n;
      return out;
    };
    std::map<std::string, store::ParserCost> pc;
    std::map<std::string, store::RuleCost> rc;
    w_.Parsers(InNameOrder(parsers(c.before)), &pc);
    w_.Rules(InNameOrder(rules(c.before)), &rc);
    w_.Parsers(InNameOrder(parsers(c.now)), &pc);
    w_.Rules(InNameOrder(rules(c.now)), &rc);
    Costs lines, hits;
    for (const auto& [name, cost] : pc) lines[name] = cost.lines;
    for (const auto& [name, cost] : rc) hits[name] = cost.hits;
    EXPECT_EQ(lines, c.now) << c.name;
    EXPECT_EQ(hits, c.now) << c.name;
  }
}

class HealthRow : public testing::AgentFixture {
 protected:
  std::string RowJson() {
    auto row = Tool().QueryOne("SELECT updated_at, json FROM health WHERE id = 1");
    EXPECT_TRUE(row.has_value() && row->has_value());
    if (!row || !row->has_value()) return "{}";
    updated_at_ = (**row).Int64(0);
    return std::string((**row).Text(1));
  }
  // Housekeeping passes until the stored record satisfies done. The
  // aggregates and the kernel's figures come from tasks of their own, so a
  // loaded machine may need many passes; 50 ms apart, they stay within the
  // hour of the seeded bans.
  void HousekeepUntil(Agent& a, const std::function<bool(const store::Health&)>& done,
                      std::string_view what) {
    const bool held = testutil::Eventually(
        [&] {
          Housekeep(a);
          auto h = a.store().Health();
          return h && *h && done(**h);
        },
        testutil::kPatience);
    EXPECT_TRUE(held) << what;
  }
  // Until one pass has taken the aggregates from their task.
  void HousekeepUntilCounted(Agent& a) {
    HousekeepUntil(
        a, [](const store::Health& h) { return h.aggregates_at > 0; },
        "the aggregates were never taken");
  }
  int64_t updated_at_ = 0;
};

TEST_F(HealthRow, SaysWhatTheAgentIsDoing) {
  dir_.Write("conf/rules/ssh.yaml", "rule: ssh\nparsers: [fail]\nthreshold: 3/10m\nreport: none\n");
  dir_.Write("conf/rules/off.yaml",
             "rule: off\nparsers: [fail]\nthreshold: 3/10m\nstate: off\nreport: none\n");
  dir_.Write("conf/parsers/fail.yaml",
             "parser: fail\nlog: ssh\nprefilter: 'fail from'\nregex: 'fail from (?P<ip>\\S+)$'\n");
  Seed({Ban("198.51.100.7", kBase, 3600), Ban("203.0.113.0/24", kBase, 3600, "manual")});
  auto a = StartOk();
  ASSERT_TRUE(a);
  PassUntilRestored(*a);
  Housekeep(*a);
  const int64_t first = clock_.NowUnixNanos();
  {
    // The first record carries no aggregates yet: their computation has
    // just started.
    auto j = nlohmann::json::parse(RowJson());
    EXPECT_EQ(updated_at_, first / kSec);
    EXPECT_EQ(j["aggregates_at"], 0);
    EXPECT_EQ(j["observing"], false);
    EXPECT_EQ(j["rules_total"], 2);
    EXPECT_EQ(j["rules_armed"], 1);
    EXPECT_EQ(j["lines_load"], nlohmann::json::array({0.0, 0.0, 0.0}));
    EXPECT_GT(j["uptime"].get<int64_t>(), 0);
    EXPECT_GT(j["rss_bytes"].get<int64_t>(), 0);
    EXPECT_GE(j["tasks"].get<int64_t>(), 1);
    EXPECT_EQ(j["index_entries"], 2);
    EXPECT_TRUE(j.contains("parser_cost") && j["parser_cost"].contains("fail")) << j.dump();
  }
  // A later call takes the result: the counts of the store, taken then.
  HousekeepUntilCounted(*a);
  auto health = a->store().Health();
  ASSERT_TRUE(health.has_value() && health->has_value());
  const store::Health& h = **health;
  EXPECT_EQ(h.aggregates_at, clock_.NowUnixNanos() / kSec);
  EXPECT_EQ(h.aggregates.active_total, 2);
  EXPECT_EQ(h.aggregates.active_ranges, 1);
  EXPECT_EQ(h.aggregates.by_origin.at("manual"), 1);
  EXPECT_EQ(h.uptime.count(), clock_.NowUnixNanos() - kBase);
}

TEST_F(HealthRow, DetectOnlyRecordsObservingWithoutKernelFigures) {
  Configure("state: detect-only\n");
  store::Sanction record = Ban("192.0.2.9", kBase, 3600);
  record.enforced = false;
  Seed({record, Ban("198.51.100.7", kBase, 3600)});
  auto a = StartOk();
  ASSERT_TRUE(a);
  HousekeepUntilCounted(*a);
  auto h = store::DecodeHealth(RowJson());
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_TRUE(h->observing);
  EXPECT_FALSE(h->table_present);
  EXPECT_EQ(h->blocked_packets, 0);
  EXPECT_TRUE(h->feeds.empty());
  // The detect-only view counts what was recorded, not what was enforced.
  EXPECT_EQ(h->aggregates.active_total, 1);
  EXPECT_GT(h->aggregates_at, 0);
}

// The lists' figures come with the kernel's, read when fresh aggregates
// arrive, through the real nft in a namespace of the test's own.
TEST_F(HealthRow, CarriesThePublishedListsAsApplied) {
  KORVANTILE_TEST_NAMESPACE(ns);
  dir_.Write("state/received/lists/spam.set",
             feed::testing::ListFileText({"198.51.100.64/26", "203.0.113.0/28"}));
  Options o = Opts();
  o.applier = &ns.Applier();
  auto started = Agent::Start(o);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Agent& a = **started;
  ASSERT_NE(a.feeds(), nullptr);
  a.feeds()->Wait();
  // A tally the kernel is too slow to give leaves the figures of the last
  // one; the next fresh aggregates read them again.
  HousekeepUntil(
      a, [](const store::Health& h) { return h.aggregates_at > 0 && h.table_present; },
      "the kernel's table was never read");
  auto h = store::DecodeHealth(RowJson());
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_EQ(h->feeds.size(), 1u);
  EXPECT_EQ(h->feeds[0].name, "spam");
  EXPECT_EQ(h->feeds[0].entries, 2);
  EXPECT_EQ(h->feeds[0].packets, 0);
  EXPECT_FALSE(h->feeds[0].applied.empty());
  EXPECT_TRUE(h->table_present);
}

// The stop sequence leaves a record of the agent as it stopped.
TEST_F(HealthRow, TheLastRecordIsWrittenAtStop) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  clock_.Advance(kSec / 2);
  a->StopSequence();
  (void)RowJson();
  EXPECT_EQ(updated_at_, clock_.NowUnixNanos() / kSec);
}

}  // namespace
}  // namespace korvantile::agent
