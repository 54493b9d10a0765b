#include "internal/agent/trigger_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "internal/agent/agent.h"
#include "internal/agent/agent_fixture.h"
#include "internal/agent/kernel_testing.h"
#include "internal/agent/options_testing.h"
#include "internal/clock/fake_clock.h"
#include "internal/store/sanction_value.h"
#include "internal/store/test_support.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

using testing::kBase;
using testing::kSec;
using testing::P;

TEST(TriggerHandlerTest, TargetNamesTheAddressAndItsPorts) {
  struct Case {
    std::string value;
    std::vector<uint16_t> ports;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.7/32", {22, 80}, "192.0.2.7:22,80"},
      {"192.0.2.7/32", {}, "192.0.2.7/32"},
      {"192.0.2.0/24", {22}, "192.0.2.0:22"},
      {"192.0.2.0/24", {}, "192.0.2.0/24"},
      {"2001:db8::1/128", {22, 80}, "[2001:db8::1]:22,80"},
      {"2001:db8::/48", {22}, "[2001:db8::]:22"},
      {"2001:db8::1/128", {}, "2001:db8::1/128"},
  };
  for (const Case& c : cases) EXPECT_EQ(Target(P(c.value), c.ports), c.want) << c.value;
}

TEST(TriggerHandlerTest, GroupKeysOf) {
  struct Case {
    std::string value;
    std::string want;
  };
  // The /65 sets its 65th bit, which the mask to 64 bits clears again; the /48 is shorter than 64
  // bits and keeps its own text.
  const Case cases[] = {
      {"192.0.2.7/32", "192.0.2.7"},
      {"192.0.2.0/24", "192.0.2.0/24"},
      {"2001:db8:1:2::9/128", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:8000::/65", "2001:db8:1:2::/64"},
      {"2001:db8::/48", "2001:db8::/48"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GroupKeysOf(P(c.value)), std::vector<std::string>{c.want}) << c.value;
  }
}

TEST(TriggerHandlerTest, LastSeenIsTheNewestEvidenceOrNow) {
  eval::Trigger t;
  EXPECT_EQ(LastSeen(t, kBase), kBase);
  // Resized events have a time of 0, which LastSeen reads as undated.
  t.evidence.resize(3);
  EXPECT_EQ(LastSeen(t, kBase), kBase) << "undated evidence";
  // The newest event sits in the middle, so taking simply the first or the last one would not
  // pass.
  t.evidence[0].unix_nanos = kBase - 30 * kSec;
  t.evidence[1].unix_nanos = kBase - 10 * kSec;
  t.evidence[2].unix_nanos = kBase - 20 * kSec;
  EXPECT_EQ(LastSeen(t, kBase), kBase - 10 * kSec);
}

// The evidence of a trigger against a real state file.
class SaveEvidenceTest : public ::testing::Test {
 protected:
  SaveEvidenceTest() {
    config::Parser wide;
    wide.name = "wide";
    wide.category = "x";
    // Besides time and ip it captures nine fields, a to i, one more than a line may keep.
    wide.pattern =
        R"(^(?P<time>\S+) (?P<a>\S+) (?P<b>\S+) (?P<c>\S+) (?P<d>\S+) (?P<e>\S+) (?P<f>\S+) )"
        R"((?P<g>\S+) (?P<h>\S+) (?P<i>\S+) from (?P<ip>\S+)$)";
    config::Parser web;
    web.name = "web";
    web.category = "web";
    // Query, port and site are optional, so one parser serves lines with and without a port or
    // target of their own.
    web.pattern = R"(from (?P<ip>\S+) (?P<method>[A-Z]+) (?P<path>[^ ?]+)(?:\?(?P<query>\S+))?)"
                  R"((?: port (?P<src_port>\d+))?(?: site (?P<target>\S+))?$)";
    engine_.emplace(std::move(*parse::Engine::New(std::vector<config::Parser>{wide, web})));
    auto opened = store::Store::Open(dir_.File("agent.db"));
    EXPECT_TRUE(opened.has_value());
    store_.emplace(std::move(*opened));
    store::Sanction s;
    s.value = *store::ParseValue("203.0.113.7");
    s.origin = "web";
    s.start = store::FromUnixSeconds(kBase / kSec);
    s.end = store::FromUnixSeconds(kBase / kSec + 3600);
    id_ = *store_->AddSanction(s);
  }

  // The fields come from the engine's own parse of raw, so a test writes one log line and gets
  // captures that agree with it. A line the parser does not match fails the test but still gives
  // an event, without fields, since an ASSERT cannot be used in a function that returns a value.
  eval::Event Line(std::string_view parser, std::string raw, int64_t at) {
    eval::Event ev;
    ev.unix_nanos = at;
    ev.parser = std::string(parser);
    ev.raw = std::move(raw);
    auto f = engine_->FieldsOf(parser, ev.raw);
    EXPECT_TRUE(f.has_value()) << ev.raw;
    if (f) ev.fields = *f;
    return ev;
  }
  std::vector<store::EvidenceLine> Stored() { return *store_->EvidenceFor(id_); }

  // Declared first and so destroyed last: the store is closed before its directory goes.
  testutil::TempDir dir_;
  std::optional<parse::Engine> engine_;
  std::optional<store::Store> store_;
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  log::Logger log_{logs_};
  int64_t id_ = 0;
};

TEST_F(SaveEvidenceTest, KeepsTwentyLinesOfEightBoundedFields) {
  eval::Trigger t;
  const std::string longv(300, 'v');
  t.evidence.push_back(
      Line("wide", "t1 1 2 3 4 5 6 7 8 " + longv + " from 203.0.113.7", kBase + kSec));
  t.evidence.push_back(eval::Event{});  // no raw text: skipped
  // With the wide line these make 25 lines with text, each with a second and a text of its own, so
  // what stops the count at 20 is the store's limit and not a duplicate.
  for (int i = 0; i < 24; ++i) {
    t.evidence.push_back(
        Line("web", "from 203.0.113.7 GET /p" + std::to_string(i), kBase + (2 + i) * kSec));
  }
  EXPECT_EQ(SaveEvidence(*store_, log_, nullptr, nullptr, id_, t), 20);
  const auto lines = Stored();
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0].at, store::FromUnixSeconds(kBase / kSec + 1));
  // Ten captures, "time" and "ip" among them: eight kept, none empty, each
  // value within 128 bytes.
  const store::Fields& wide = lines[0].fields;
  EXPECT_EQ(wide.size(), 8u);
  EXPECT_FALSE(wide.contains("time"));
  EXPECT_FALSE(wide.contains("ip"));
  for (const auto& [k, v] : wide) {
    EXPECT_FALSE(v.empty()) << k;
    EXPECT_LE(v.size(), 128u) << k;
  }
  // The same trigger again: nothing new, the sanction is full.
  EXPECT_EQ(SaveEvidence(*store_, log_, nullptr, nullptr, id_, t), 0);
}

TEST_F(SaveEvidenceTest, AttributionGivesThePortAndHostAndRefreshesOncePerCall) {
  attrib::Index index;
  const int64_t s = kBase / kSec;
  // The index answers by address, second and request; these two entries serve the first two cases.
  index.Add("203.0.113.7", s + 1, 50001, "GET /login HTTP/1.1", "shop.example");
  index.Add("203.0.113.7", s + 2, 50002, "GET /cart HTTP/1.1", "shop.example");
  int refreshes = 0;
  std::function<void()> refresh = [&] {
    ++refreshes;
    // This entry appears only through a refresh and has no host, so the third case gains a port
    // but no host field.
    index.Add("203.0.113.7", s + 3, 50003, "POST /late HTTP/1.1", "");
  };
  struct Case {
    std::string raw;
    int second;
    store::Fields want;  // of the stored line
  };
  const Case cases[] = {
      {"from 203.0.113.7 GET /login",
       1,
       {{"method", "GET"}, {"path", "/login"}, {"src_port", "50001"}, {"host", "shop.example"}}},
      // The host is the line's own target: not repeated as host.
      {"from 203.0.113.7 GET /cart site shop.example",
       2,
       {{"method", "GET"}, {"path", "/cart"}, {"src_port", "50002"}, {"target", "shop.example"}}},
      // Found only after the refresh, which this call runs once.
      {"from 203.0.113.7 POST /late",
       3,
       {{"method", "POST"}, {"path", "/late"}, {"src_port", "50003"}}},
      // Missing again: no second refresh within the call.
      {"from 203.0.113.7 GET /never", 20, {{"method", "GET"}, {"path", "/never"}}},
      // A port of the line's own is not replaced by a guess.
      {"from 203.0.113.7 GET /login port 41000",
       1,
       {{"method", "GET"}, {"path", "/login"}, {"src_port", "41000"}}},
  };
  eval::Trigger t;
  for (const Case& c : cases) t.evidence.push_back(Line("web", c.raw, kBase + c.second * kSec));
  // The first and last lines share second 1 and the path but differ in text, so they are stored as
  // two and the count is five.
  EXPECT_EQ(SaveEvidence(*store_, log_, &index, refresh, id_, t), 5);
  // The third line's miss triggers the refresh; the fourth misses too, but by then the call has
  // used its one refresh.
  EXPECT_EQ(refreshes, 1);
  const auto lines = Stored();
  ASSERT_EQ(lines.size(), std::size(cases));
  // Matched by text, not by position: the cases are not in time order, and the order in which the
  // store returns lines is not what is tested here.
  for (const Case& c : cases) {
    bool seen = false;
    for (const auto& l : lines) {
      if (l.raw != c.raw) continue;
      seen = true;
      EXPECT_EQ(l.fields, c.want) << c.raw;
    }
    EXPECT_TRUE(seen) << c.raw;
  }
}

TEST_F(SaveEvidenceTest, AttributedFieldsSurviveTheBound) {
  attrib::Index index;
  index.Add("203.0.113.7", kBase / kSec, 50001, "", "other.example");
  config::Parser many;
  many.name = "many";
  many.category = "web";
  // Eight captures besides ip fill the bound by themselves. The port and host are placed first, so
  // the line keeps six of its own: 2 + 6 = 8.
  many.pattern = R"(^(?P<a>\S+) (?P<b>\S+) (?P<c>\S+) (?P<d>\S+) (?P<e>\S+) (?P<f>\S+) )"
                 R"((?P<g>\S+) (?P<h>\S+) from (?P<ip>\S+)$)";
  auto engine = parse::Engine::New(std::vector<config::Parser>{many});
  ASSERT_TRUE(engine.has_value());
  eval::Trigger t;
  eval::Event ev;
  ev.unix_nanos = kBase;
  ev.raw = "1 2 3 4 5 6 7 8 from 203.0.113.7";
  ev.fields = *engine->FieldsOf("many", ev.raw);
  t.evidence.push_back(ev);
  EXPECT_EQ(SaveEvidence(*store_, log_, &index, nullptr, id_, t), 1);
  const store::Fields got = Stored().at(0).fields;
  EXPECT_EQ(got.size(), 8u);
  EXPECT_EQ(got.at("src_port"), "50001");
  EXPECT_EQ(got.at("host"), "other.example");
}

TEST_F(SaveEvidenceTest, NoteHitsAddsToTheSanction) {
  NoteHits(*store_, log_, id_, 3, kBase + 90 * kSec);
  NoteHits(*store_, log_, id_, 2, kBase + 120 * kSec);
  // An id of 0 returns before the store is asked: the hits stay at 3 + 2 = 5, the last hit stays
  // 120 seconds after kBase and nothing is logged.
  NoteHits(*store_, log_, 0, 100, kBase);  // no sanction: nothing
  auto rows = store_->SanctionsForValue("203.0.113.7/32");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().hits, 5);
  EXPECT_EQ(rows->front().last_hit, store::FromUnixSeconds(kBase / kSec + 120));
  EXPECT_TRUE(logs_->Records().empty());
}

// --- the handler in a running agent: a real state file, the kernel stand-in ---

constexpr const char* kLogs =
    "logs:\n"
    "  - path: /nonexistent/auth.log\n    log: ssh\n    ports: [22]\n"
    "  - path: /nonexistent/mail.log\n    log: mail\n    ports: [25]\n";

class HandlerTest : public ::testing::Test {
 protected:
  // Configures two log sources with a port each and rules that lead to different outcomes. The log
  // paths do not exist, so the agent reads no lines of its own and the triggers come from the
  // tests.
  HandlerTest() {
    dir_.Write("conf/agent.yaml", kLogs);
    dir_.Write("conf/parsers/ssh-fail.yaml",
               "parser: ssh-fail\nlog: ssh\nprefilter: Failed\nregex: 'Failed for (?P<user>\\S+) "
               "from (?P<ip>\\S+)'\n");
    dir_.Write("conf/parsers/mail-fail.yaml",
               "parser: mail-fail\nlog: mail\nprefilter: auth\n"
               "regex: 'auth failed for (?P<user>\\S+) from (?P<ip>\\S+)'\n");
    // The first sanction lasts an hour and a further one within 30 days lasts four. The ports come
    // from the log's source: 22 for ssh, 25 for mail.
    dir_.Write("conf/policies/auth.yaml",
               "policy: auth\ndurations: [1h, 4h]\nports: service\nmemory: 30d\n");
    // Counted from the evidence, a one-minute ban on lines ten minutes old is over before it can
    // start.
    dir_.Write("conf/policies/brief.yaml",
               "policy: brief\ndurations: [1m]\nports: all\nduration_start: evidence\n");
    dir_.Write("conf/rules/ssh.yaml",
               "rule: ssh\nparsers: [ssh-fail]\nthreshold: 3/1m\nban: auth\n"
               "notify: critical\n");
    dir_.Write("conf/rules/mail.yaml",
               "rule: mail\nparsers: [mail-fail]\nthreshold: 3/1m\nban: auth\n"
               "report: mail-again\n");
    dir_.Write("conf/rules/watch.yaml", "rule: watch\nparsers: [ssh-fail]\nthreshold: 5/1m\n");
    dir_.Write("conf/policies/wide.yaml", "policy: wide\ndurations: [1h]\nports: all\n");
    dir_.Write("conf/rules/range.yaml",
               "rule: range\nparsers: [ssh-fail]\nthreshold: 3/1m\nban: wide\n");
    dir_.Write("conf/rules/slow.yaml",
               "rule: slow\nparsers: [ssh-fail]\nthreshold: 3/1h\nban: brief\n");
    dir_.Write("conf/reports/default.yaml",
               "report: default\ncategories: [brute-force, ssh]\nbrief: 'Brute force'\n"
               "says: 'Guessed passwords.'\n"
               "include: [user]\n");
    dir_.Write("conf/reports/mail-again.yaml",
               "report: mail-again\nwhen: repeat-only\ncategories: [brute-force]\n"
               "says: 'Mail guessing'\n");
  }

  std::unique_ptr<Agent> StartOk() {
    // The kernel, clock, memory size and own addresses are supplied here, so these do not vary
    // with the machine the tests run on.
    Options o;
    o.config_dir = dir_.File("conf");
    o.state_path = dir_.File("state/agent.db");
    o.applier = &kernel_;
    o.logger = log::Logger(logs_);
    o.preset_dir = dir_.File("no-presets");
    o.clock = &clock_;
    o.machine_memory = [] { return int64_t{1} << 31; };
    o.own_addresses = agent::testing::NoOwnAddresses;
    auto a = Agent::Start(o);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    if (!a) return nullptr;
    // Trig parses with the parsers the agent itself loaded, so StartOk has to run before Trig;
    // until then engine_ is empty.
    engine_.emplace(std::move(*parse::Engine::New((*a)->config().parsers)));
    return std::move(*a);
  }

  // A trigger of rule over group from one line per user, a second apart and
  // ending a second ago; undated lines when dated is false.
  eval::Trigger Trig(const std::string& rule, const std::string& group,
                     const std::vector<std::string>& users, bool enforce = true,
                     bool dated = true) {
    eval::Trigger t;
    t.rule = rule;
    t.threshold = *config::ParseThreshold(rule == "slow" ? "3/1h" : "3/1m");
    t.group = group;
    t.enforce = enforce;
    const int64_t now = clock_.NowUnixNanos();
    const bool mail = rule == "mail";
    for (size_t i = 0; i < users.size(); ++i) {
      eval::Event ev;
      // Three users at time T give lines at T-3, T-2 and T-1 seconds, so the last hit is one
      // second before now. An undated event gets 0.
      ev.unix_nanos = dated ? now - static_cast<int64_t>(users.size() - i) * kSec : 0;
      ev.parser = mail ? "mail-fail" : "ssh-fail";
      // The text varies just with the rule's service, the user and the group, so a test gets new
      // evidence by naming other users or moving the clock.
      ev.raw = (mail ? "auth failed for " : "Failed for ") + users[i] + " from " + group;
      ev.fields = *engine_->FieldsOf(ev.parser, ev.raw);
      t.evidence.push_back(std::move(ev));
    }
    t.unix_nanos = t.evidence.empty() ? now : t.evidence.back().unix_nanos;
    return t;
  }
  void Handle(Agent& a, eval::Trigger t) {
    // One trigger makes a batch of its own, so repeats are not folded across calls of Handle.
    a.HandleTriggers({std::move(t)}, clock_.NowUnixNanos());
  }
  // One pass a second later: commits the batch and flushes nftables.
  void Pass(Agent& a) {
    // Each call costs a second of fake time, which later durations have to allow for: a one-hour
    // ban made just before a Pass has 3599 seconds left after it.
    clock_.Advance(kSec);
    a.RunPass();
  }

  const log::Record* Last(std::string_view message) {
    // The result points into records_, which the next call replaces, so it has to be read before
    // another lookup.
    records_ = logs_->Records();
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->message == message) return &*it;
    }
    return nullptr;
  }
  static std::string Attr(const log::Record* r, std::string_view key) {
    if (r == nullptr) return "<no line>";
    // Two markers tell a missing line from a line without that attribute, and a name given twice
    // yields its last value.
    std::string got = "<none>";
    for (const log::Attr& at : r->attrs) {
      if (at.key == key) got = at.value.text();
    }
    return got;
  }
  // The action columns of the newest line of that action.
  std::string Columns(std::string_view action) {
    // The argument is matched against the message, which for a ban, an extension or a repeat
    // equals the action.
    const log::Record* r = Last(action);
    if (r == nullptr) return "<no " + std::string(action) + " line>";
    return Attr(r, "hits") + " " + Attr(r, "rule") + " " + Attr(r, "action") + " " +
           Attr(r, "target") + " " + Attr(r, "for");
  }
  std::vector<store::Sanction> Rows(Agent& a, std::string_view value) {
    auto rows = a.store().SanctionsForValue(value);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<store::Sanction>{};
  }
  size_t EvidenceOf(Agent& a, int64_t id) { return a.store().EvidenceFor(id)->size(); }

  testutil::TempDir dir_;
  clock::FakeClock clock_{kBase};
  testing::LockedKernel kernel_;
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  std::vector<log::Record> records_;
  std::optional<parse::Engine> engine_;
};

TEST_F(HandlerTest, BanThenAgainExtendAndExpandReachStateFileKernelAndLog) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  ASSERT_NE(a->reporter(), nullptr);
  const int64_t start = clock_.NowUnixNanos();
  // Kept in a variable so that exactly the same lines can be handed over again later; Handle gets
  // a copy, whose evidence the handler may use up.
  const eval::Trigger first = Trig("ssh", "203.0.113.7", {"alice", "bob", "alice"});
  Handle(*a, first);
  EXPECT_EQ(Columns("ban"), "3 ssh ban 203.0.113.7:22 1h");
  EXPECT_EQ(Attr(Last("ban"), "threshold"), "3/1m");
  EXPECT_EQ(a->metrics().bans, 1);
  // Before the restore has ended, the ban keeps the restore off the value.
  EXPECT_TRUE(a->touched().IsTouched(P("203.0.113.7/32")));

  auto rows = Rows(*a, "203.0.113.7/32");
  ASSERT_EQ(rows.size(), 1u);
  const int64_t id = rows[0].id;
  EXPECT_EQ(rows[0].ports, (std::vector<uint16_t>{22}));
  EXPECT_EQ(rows[0].hits, 3);
  EXPECT_EQ(rows[0].last_hit, store::FromUnixSeconds(start / kSec - 1));
  EXPECT_EQ(rows[0].report_comment, "ssh: Brute force | user: alice, bob");
  EXPECT_EQ(EvidenceOf(*a, id), 3u);
  Pass(*a);
  EXPECT_EQ(kernel_.Set("banned4_ports").size(), 1u);
  EXPECT_TRUE(a->decider().ActiveFor("203.0.113.7/32", clock_.NowUnixNanos()).has_value());

  // The same lines again: absorbed, nothing new stored, no hits added.
  // (A second later, an hour less a second is left: "60m".)
  Handle(*a, first);
  EXPECT_EQ(Columns("again"), "3 ssh again 203.0.113.7:22 60m");
  EXPECT_EQ(a->metrics().absorbed, 1);
  // The three lines were stored with the ban, so SaveEvidence finds nothing new and NoteHits is
  // not called.
  EXPECT_EQ(Rows(*a, "203.0.113.7/32")[0].hits, 3);

  clock_.Advance(2 * kSec);
  Handle(*a, Trig("ssh", "203.0.113.7", {"carol", "dave"}));
  EXPECT_EQ(Rows(*a, "203.0.113.7/32")[0].hits, 5);
  EXPECT_EQ(EvidenceOf(*a, id), 5u);

  // Ten minutes on the ban's end moves: an extension, not a new ban.
  clock_.Advance(600 * kSec);
  const int64_t ext = clock_.NowUnixNanos();
  Handle(*a, Trig("ssh", "203.0.113.7", {"erin", "frank", "gina"}));
  EXPECT_EQ(Columns("extend"), "3 ssh extend 203.0.113.7:22 1h");
  EXPECT_EQ(a->metrics().bans, 1);
  rows = Rows(*a, "203.0.113.7/32");
  ASSERT_EQ(rows.size(), 1u);
  // The hour runs anew from the extending trigger, and the row is still the same one.
  EXPECT_EQ(rows[0].end, store::FromUnixSeconds(ext / kSec + 3600));

  // Another service of the same offender widens the ban's ports: counted.
  Handle(*a, Trig("mail", "203.0.113.7", {"a", "b", "c"}));
  EXPECT_EQ(Columns("expand"), "3 mail expand 203.0.113.7:22,25 1h");
  // Expand raises the ban counter although there is still one row.
  EXPECT_EQ(a->metrics().bans, 2);
  rows = Rows(*a, "203.0.113.7/32");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ports, (std::vector<uint16_t>{22, 25}));
  // 3 from the ban, 2 from the second round, 3 from the extension and 3 from mail; the replayed
  // trigger added none.
  EXPECT_EQ(rows[0].hits, 11);
  Pass(*a);
  EXPECT_EQ(kernel_.Set("banned4_ports").size(), 2u);
  EXPECT_EQ(a->metrics().errors, 0);
}

// One line met by many rules at once (thousands of a bundle's rules read
// the same service) bans its offender once and says so once: the other
// rules' triggers are absorbed, their lines (the same lines) stored once,
// and the log has one line for the ban and one for all the rules that
// found the ban in force, with their number; an exempt offender likewise
// one line withheld and one for the rest. Another offender in the same
// batch is said apart.
TEST_F(HandlerTest, ManyRulesMeetingOneOffenderAtOnceSayItOnce) {
  constexpr int kRules = 40;
  for (int i = 0; i < kRules; ++i) {
    dir_.Write("conf/rules/many" + std::to_string(i) + ".yaml",
               "rule: many" + std::to_string(i) +
                   "\nparsers: [ssh-fail]\nthreshold: 3/1m\nban: auth\n");
  }
  auto a = StartOk();
  ASSERT_TRUE(a);
  const auto count = [&](std::string_view message) {
    records_ = logs_->Records();
    return std::count_if(records_.begin(), records_.end(),
                         [&](const log::Record& r) { return r.message == message; });
  };
  const auto batch = [&](const std::string& group) {
    std::vector<eval::Trigger> triggers;
    // The clock stands still while the triggers are built, so the 40 rules carry identical lines
    // with identical times.
    for (int i = 0; i < kRules; ++i) {
      triggers.push_back(Trig("many" + std::to_string(i), group, {"a", "b", "c"}));
    }
    return triggers;
  };
  std::vector<eval::Trigger> triggers = batch("203.0.113.7");
  for (eval::Trigger& t : batch("198.51.100.9")) triggers.push_back(std::move(t));
  // Eighty triggers in one call, hence one batch: the keys differ by sanction, so the two
  // offenders are folded apart.
  a->HandleTriggers(std::move(triggers), clock_.NowUnixNanos());

  EXPECT_EQ(count("ban"), 2);
  EXPECT_EQ(count("again"), 2);
  // The first rule makes the ban, which Saw notes; the other 39 are repeats of it.
  EXPECT_EQ(Attr(Last("again"), "rules"), std::to_string(kRules - 1));
  // The record is built by the first repeat, here many1, the second rule for this offender. The
  // second offender comes last because the repeats are said in the order in which they first
  // occurred.
  EXPECT_EQ(Columns("again"), "3 many1 again 198.51.100.9:22 1h");
  EXPECT_EQ(a->metrics().bans, 2);
  EXPECT_EQ(a->metrics().absorbed, 2 * (kRules - 1));
  for (const char* value : {"203.0.113.7/32", "198.51.100.9/32"}) {
    SCOPED_TRACE(value);
    auto rows = Rows(*a, value);
    ASSERT_EQ(rows.size(), 1u);
    // The 39 absorbed triggers bring the same three lines and add no hits.
    EXPECT_EQ(rows[0].hits, 3);
    EXPECT_EQ(EvidenceOf(*a, rows[0].id), 3u);
  }

  // Another line: the rules find the ban in force, said in one line more.
  clock_.Advance(kSec);
  a->HandleTriggers(batch("203.0.113.7"), clock_.NowUnixNanos());
  // This batch made no ban, so its first "again" is said at once and the other 39 in one line at
  // the end: 2 + 2 = 4.
  EXPECT_EQ(count("again"), 4);
  EXPECT_EQ(Attr(Last("again"), "rules"), std::to_string(kRules - 1));
  // The texts are the old ones, but each lies one second later and so counts as a new line: 3 + 3
  // = 6.
  EXPECT_EQ(Rows(*a, "203.0.113.7/32")[0].hits, 6);
  EXPECT_EQ(EvidenceOf(*a, Rows(*a, "203.0.113.7/32")[0].id), 6u);

  a->HandleTriggers(batch("127.0.0.1"), clock_.NowUnixNanos());
  EXPECT_EQ(count("sanction withheld"), 2);
  EXPECT_EQ(Attr(Last("sanction withheld"), "rules"), std::to_string(kRules - 1));
  EXPECT_EQ(a->metrics().withheld, kRules);
  EXPECT_EQ(a->metrics().errors, 0);
}

// What the log says of a range matches what the kernel holds: a range on
// every port is banned whole; one limited to ports is held with its port.
TEST_F(HandlerTest, RangeBans) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  // The start-up restore ended first: its end re-asserts the bans made
  // meanwhile, in scripts of its own that the counts below do not expect.
  ASSERT_TRUE(testutil::Eventually([&] {
    // Each attempt also moves the clock by a second, so the moment of the bans below is not a
    // fixed distance from kBase.
    Pass(*a);
    return a->restore_done();
  }));
  Handle(*a, Trig("range", "203.0.113.0/24", {"a", "b", "c"}));
  EXPECT_EQ(Columns("ban"), "3 range ban 203.0.113.0/24 1h");
  Handle(*a, Trig("ssh", "198.51.100.0/24", {"a", "b", "c"}));
  EXPECT_EQ(Columns("ban"), "3 ssh ban 198.51.100.0:22 1h");
  Pass(*a);
  EXPECT_EQ(kernel_.Set("banned4_net"), (std::set<std::string>{"203.0.113.0/24"}));
  // A range limited to ports is held with its port.
  EXPECT_EQ(kernel_.Set("banned4_net_ports"), (std::set<std::string>{"198.51.100.0/24 . 22"}));
  EXPECT_TRUE(kernel_.Set("banned4_ports").empty());

  // The extension replaces the element: removed, then added with the new
  // time-out in a script of its own.
  clock_.Advance(600 * kSec);
  // Counted after the bans were flushed, so the two scripts past this index belong to the
  // extension alone.
  const std::size_t before = kernel_.Scripts().size();
  Handle(*a, Trig("ssh", "198.51.100.0/24", {"d", "e", "f"}));
  EXPECT_EQ(Columns("extend"), "3 ssh extend 198.51.100.0:22 1h");
  Pass(*a);
  const std::vector<std::string> scripts = kernel_.Scripts();
  ASSERT_EQ(scripts.size(), before + 2);
  EXPECT_EQ(scripts[before],
            "delete element inet korvantile banned4_net_ports { 198.51.100.0/24 . 22 }\n");
  EXPECT_EQ(scripts[before + 1],
            "add element inet korvantile banned4_net_ports { 198.51.100.0/24 . 22 timeout 3600s "
            "}\n");
}

TEST_F(HandlerTest, OutcomesWithoutANewBan) {
  struct Case {
    std::string name;
    std::string rule;
    std::string group;
    int64_t lines_ago;  // how old the evidence is, seconds
    std::vector<std::pair<std::string, log::Level>> lines;
    int64_t withheld, errors, rows;
  };
  const Case cases[] = {
      // A critical rule alerts at ERROR even when the offender is exempt.
      {"exempt offender of a critical rule",
       "ssh",
       "127.0.0.1",
       0,
       {{"ALERT", log::kError}, {"sanction withheld", log::kInfo}},
       1,
       0,
       0},
      {"rule without a ban",
       "watch",
       "198.51.100.4",
       0,
       {{"trigger recorded", log::kInfo}},
       0,
       0,
       0},
      {"group that is no address",
       "ssh",
       "not-an-address",
       0,
       {{"ALERT", log::kError}, {"decision failed", log::kError}},
       0,
       1,
       0},
      // Counted from its evidence, the ban would be over already.
      {"already expired",
       "slow",
       "198.51.100.5",
       600,
       {{"recorded already-expired sanction", log::kInfo}},
       0,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a log of its own and, through the clean-up at the end, a new state file, so
    // the row counts start at 0.
    logs_ = std::make_shared<log::MemoryHandler>();
    auto a = StartOk();
    ASSERT_TRUE(a);
    const size_t before = logs_->Records().size();
    eval::Trigger t = Trig(c.rule, c.group, {"u", "v", "w"});
    // For the slow rule the newest line is then 601 seconds old; counted from it, the one-minute
    // ban ended 541 seconds ago.
    for (eval::Event& ev : t.evidence) ev.unix_nanos -= c.lines_ago * kSec;
    t.unix_nanos -= c.lines_ago * kSec;
    Handle(*a, t);
    const std::vector<log::Record> all = logs_->Records();
    std::vector<std::pair<std::string, log::Level>> got;
    for (size_t i = before; i < all.size(); ++i) got.emplace_back(all[i].message, all[i].level);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(a->metrics().withheld, c.withheld);
    EXPECT_EQ(a->metrics().errors, c.errors);
    EXPECT_EQ(a->metrics().bans, 0);
    auto last = a->store().LastSanctionID();
    ASSERT_TRUE(last.has_value());
    // Ids count from 1 in a fresh file, so the last id equals the number of rows: 1 for the
    // expired sanction, 0 where nothing was stored.
    EXPECT_EQ(*last, c.rows);
    a.reset();
    std::filesystem::remove_all(dir_.File("state"));
  }
}

TEST_F(HandlerTest, RepeatedDetectOnlyTriggerFeedsTheFirstRecord) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  Handle(*a, Trig("ssh", "203.0.113.7", {"a", "b", "c"}, /*enforce=*/false));
  EXPECT_EQ(Columns("detect"), "3 ssh detect 203.0.113.7:22 1h");
  auto rows = Rows(*a, "203.0.113.7/32");
  ASSERT_EQ(rows.size(), 1u);
  // A detect-only trigger stores a row that is marked as not enforced and stays out of the kernel.
  EXPECT_FALSE(rows[0].enforced);
  EXPECT_EQ(rows[0].hits, 3);
  const int64_t id = rows[0].id;

  clock_.Advance(5 * kSec);
  Handle(*a, Trig("ssh", "203.0.113.7", {"d", "e"}, false));
  // A repeat brings no sanction with it, so the target is the group's own text and there is no
  // time left to show.
  EXPECT_EQ(Columns("again"), "2 ssh again 203.0.113.7 <none>");
  // Thirty more lines: the record keeps twenty, and counts only those.
  clock_.Advance(60 * kSec);
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("u" + std::to_string(i));
  Handle(*a, Trig("ssh", "203.0.113.7", many, false));
  rows = Rows(*a, "203.0.113.7/32");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(EvidenceOf(*a, id), 20u);
  // 5 lines were held, so 15 of the 30 fit under the limit of 20 and the hits go from 5 to 20.
  EXPECT_EQ(rows[0].hits, 20);
  EXPECT_EQ(a->metrics().bans, 0);
  Pass(*a);
  EXPECT_TRUE(kernel_.Set("banned4_ports").empty());
}

TEST_F(HandlerTest, ARefusedInsertStagesNothingAndLeavesTheDeciderWithout) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  {
    // A second connection plants a database trigger that aborts each insert into sanctions, so
    // Apply fails while the rest of the agent keeps running.
    auto conn = store::OpenRaw(dir_.File("state/agent.db"));
    ASSERT_TRUE(conn.Exec("CREATE TRIGGER refuse BEFORE INSERT ON sanctions "
                          "BEGIN SELECT RAISE(ABORT, 'no room'); END")
                    .has_value());
  }
  Handle(*a, Trig("ssh", "203.0.113.7", {"a", "b", "c"}));
  const log::Record* failed =
      Last("enforcement failed — the ban was neither stored nor enforced");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(Attr(failed, "value"), "203.0.113.7/32");
  EXPECT_EQ(a->metrics().errors, 1);
  EXPECT_EQ(a->metrics().bans, 0);
  // The failure must leave no trace in three places: the enforcer's staging, the decider's memory
  // and, after a pass, the kernel.
  EXPECT_EQ(a->enforcer().Pending(), 0u);
  EXPECT_FALSE(a->decider().ActiveFor("203.0.113.7/32", clock_.NowUnixNanos()).has_value());
  Pass(*a);
  EXPECT_TRUE(kernel_.Set("banned4_ports").empty());
}

TEST_F(HandlerTest, RepeatOnlyPresetReportsTheSecondSanctionOnly) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  // 198.51.100.9 was banned two days ago, within the policy's memory.
  store::Sanction old;
  old.value = P("198.51.100.9/32");
  old.origin = "mail";
  old.enforced = true;
  // Two days old and one hour long: over, yet inside the 30 days the policy remembers.
  old.start = store::FromUnixSeconds(kBase / kSec - 2 * 86400);
  old.end = store::FromUnixSeconds(kBase / kSec - 2 * 86400 + 3600);
  ASSERT_TRUE(a->store().AddSanction(old).has_value());

  // The first offender has no history, the second has; the undated lines also exercise the
  // fallback of the last hit.
  Handle(*a, Trig("mail", "198.51.100.8", {"a", "b", "c"}, true, /*dated=*/false));
  Handle(*a, Trig("mail", "198.51.100.9", {"a", "b", "c"}, true, false));
  auto first = Rows(*a, "198.51.100.8/32");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].report_comment, "");
  auto again = Rows(*a, "198.51.100.9/32");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].report_comment, "Mail guessing");
  // A second sanction takes the second duration, four hours.
  EXPECT_EQ(Columns("ban"), "3 mail ban 198.51.100.9:25 4h");
  // Evidence without times: the last hit is the moment of the decision.
  EXPECT_EQ(again[0].last_hit, store::FromUnixSeconds(kBase / kSec));
  auto reportable = a->store().SanctionsAfter(0, 10);
  ASSERT_TRUE(reportable.has_value());
  EXPECT_EQ(reportable->back().report_categories, "18");
}

TEST_F(HandlerTest, ReportRenewal) {
  struct Case {
    std::string name;
    bool reporting;
    std::string renew;
    std::vector<bool> want;  // renewed at each step
  };
  // Steps, minutes after the ban (its report sent at 0): 10, 40, 41, then
  // sent again at 42: 50, 80. Each trigger keeps the ban running.
  const Case cases[] = {
      {"renews once the span has passed since the outcome",
       true,
       "30m",
       {false, true, false, false, true}},
      {"reporting off", false, "30m", {false, false, false, false, false}},
      {"span never", true, "never", {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write("conf/agent.yaml", std::string(kLogs) + "reporting:\n  renew: " + c.renew + "\n");
    clock_.Set(kBase);
    auto a = StartOk();
    ASSERT_TRUE(a);
    int wakes = 0;
    // Set after the start, so the test itself plays the sender: it counts the wake-ups and settles
    // the report by hand.
    a->senders().reporting_on = c.reporting;
    a->senders().report_wake = [&] { ++wakes; };
    Handle(*a, Trig("ssh", "203.0.113.7", {"a", "b", "c"}));
    const int64_t id = Rows(*a, "203.0.113.7/32").at(0).id;
    ASSERT_TRUE(a->store()
                    .SettleReport(id, "sent", "", 0, store::FromUnixSeconds(kBase / kSec))
                    .has_value());
    std::vector<bool> got;
    // With a span of 30 minutes the cut-offs are minutes -20, 10, 11, 20 and 50. A report settled
    // at 0 is past the cut-off at minute 40; at 41 the renewed one has no new outcome yet; settled
    // again at 42, it is due at minute 80 and not at 50.
    for (int minute : {10, 40, 41, 50, 80}) {
      clock_.Set(kBase + minute * 60 * kSec);
      // In the first case this stands for the sender delivering the report renewed at minute 40.
      if (minute == 50) {
        ASSERT_TRUE(
            a->store()
                .SettleReport(id, "sent", "", 0, store::FromUnixSeconds(kBase / kSec + 42 * 60))
                .has_value());
      }
      const size_t before = logs_->Records().size();
      Handle(*a, Trig("ssh", "203.0.113.7", {"x" + std::to_string(minute)}));
      bool renewed = false;
      const auto all = logs_->Records();
      for (size_t i = before; i < all.size(); ++i) {
        renewed = renewed || all[i].message == "report renewed — the address keeps attacking";
      }
      got.push_back(renewed);
    }
    EXPECT_EQ(got, c.want);
    int want_wakes = 0;
    for (bool w : c.want) want_wakes += w ? 1 : 0;
    EXPECT_EQ(wakes, want_wakes);
    if (want_wakes > 0) {
      EXPECT_EQ(Columns("report renewed — the address keeps attacking"),
                "<none> ssh report-renew 203.0.113.7/32 <none>");
    }
    a.reset();
    std::filesystem::remove_all(dir_.File("state"));
  }
}

}  // namespace
}  // namespace korvantile::agent
