#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/parse/engine.h"
#include "internal/sanction/decider.h"
#include "internal/sanction/decider_testing.h"
#include "internal/store/sanction_value.h"

namespace korvantile::sanction {
namespace {

using namespace testing;
using config::OriginKind;

// 2026-12-16T10:00:00Z
constexpr int64_t kT0S = 1797415200;
constexpr int64_t kT0 = kT0S * kSec;

store::Time Sec(int64_t s) { return store::FromUnixSeconds(s); }

class DecideTest : public ::testing::Test {
 protected:
  DecideTest() {
    auto& web = b_.c.parsers.emplace_back(std::make_shared<config::Parser>());
    web->name = "nginx";
    web->category = "web";
    web->pattern = R"(^(?P<ip>\S+) GET (?P<path>\S+))";
    b_.Parser("sshd", "auth").Parser("postfix", "mail");
    b_.Input("auth", {22})
        .Input("mail", {25, 587})
        .Input("mail", {587, 465})
        .Input("web", {80, 443});
    auto& ladder = b_.Policy("ladder", {10 * kMin, kHour});
    ladder.ports.mode = "service";
    b_.Policy("all", {10 * kMin, kHour});
    auto& evidence = b_.Policy("evidence", {10 * kMin});
    evidence.duration_start = "evidence";
    b_.Rule("ssh", {{"sshd", 1}}, 5, "ladder");
    b_.Rule("smtp", {{"postfix", 1}}, 5, "ladder");
    b_.Rule("web", {{"nginx", 1}}, 5, "ladder");
    b_.Rule("any", {{"sshd", 1}}, 5, "all");
    b_.Rule("slow", {{"sshd", 1}}, 5, "evidence");
    b_.Rule("watch", {{"sshd", 1}}, 5, "");
  }

  std::unique_ptr<Decider> Build() {
    auto d = NewDecider(b_.c, &history_, clock_);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }

  // A trigger of `rule` for `group`, enforcing, threshold 5/10m, last line now.
  static eval::Trigger T(std::string rule, std::string group, int64_t at = kT0) {
    eval::Trigger t;
    t.rule = std::move(rule);
    t.group = std::move(group);
    t.threshold = config::Threshold{5, D(10 * kMin)};
    t.need = 5;
    t.unix_nanos = at;
    t.enforce = true;
    return t;
  }

  Decision MustDecide(Decider& d, const eval::Trigger& t, int64_t now) {
    auto got = d.Decide(t, now);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : Decision{};
  }

  ConfigBuilder b_;
  FakeHistory history_;
  clock::FakeClock clock_{kT0};
};

TEST_F(DecideTest, OrderOfChecks) {
  auto& trust = b_.Trust(OriginKind::kRange, "198.51.100.0/24");
  trust.range_ban = "never";
  b_.Trust(OriginKind::kRange, "2001:db8:aa::/48").range_ban = "never";
  b_.Exemption().ip = "192.0.2.7";
  b_.Exemption().country = "NL";
  auto d = Build();
  d->ExemptSelf({netaddr::Addr::Parse("10.9.9.9").value()});
  d->SetOrigin([](const netaddr::Addr& a) {
    return a == netaddr::Addr::Parse("192.0.2.99").value() ? Origin{"NL", 1} : Origin{};
  });
  struct Case {
    std::string rule, group;
    std::string action, reason;
  };
  const std::string loop = "loopback is the machine itself, never an offender";
  const Case cases[] = {
      {"watch", "127.0.0.1", "record", "rule has no ban outcome"},
      {"ssh", "127.0.0.5", "exempt", loop},
      {"ssh", "0.0.0.0/0", "exempt", loop},
      {"ssh", "::", "exempt", loop},
      {"ssh", "10.9.0.0/16", "exempt", "the machine's own address is never an offender"},
      {"ssh", "192.0.2.7", "exempt", "exemption 192.0.2.7/32"},
      {"ssh", "192.0.2.99", "exempt", "exempt: country NL"},
      {"ssh", "198.51.100.0/24", "trust-refused", "range ban inside a trusted origin"},
      {"ssh", "2001:db8:aa:1::/64", "trust-refused", "range ban inside a trusted origin"},
      {"ssh", "198.51.100.7", "enforce", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    const Decision got = MustDecide(*d, T(c.rule, c.group), kT0);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.sanction.has_value(), c.action == "enforce");
  }
  auto bad = d->Decide(T("ssh", "ssh:\"x\""), kT0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), R"(trigger group "ssh:\"x\"": neither an address nor a range)");
}

TEST_F(DecideTest, NewBan) {
  auto d = Build();
  struct Case {
    std::string rule;
    std::vector<uint16_t> ports;
  };
  const Case cases[] = {
      {"ssh", {22}},
      {"smtp", {25, 587, 465}},  // service ports of every input of the category, in order
      {"any", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    eval::Trigger t = T(c.rule, "203.0.113.7");
    t.need = 8;
    const Decision got = MustDecide(*d, t, kT0);
    ASSERT_EQ(got.action, "enforce");
    ASSERT_TRUE(got.sanction.has_value());
    const store::Sanction& s = *got.sanction;
    EXPECT_EQ(s.value.ToString(), "203.0.113.7/32");
    EXPECT_EQ(s.ports, c.ports);
    EXPECT_EQ(s.origin, c.rule);
    EXPECT_EQ(s.threshold, "5/10m");
    EXPECT_EQ(s.need, 8);
    EXPECT_EQ(s.prior, 0);
    EXPECT_EQ(s.start, Sec(kT0S));
    EXPECT_EQ(s.end, Sec(kT0S + 600));
    EXPECT_TRUE(s.enforced);
    EXPECT_EQ(s.id, 0);
    EXPECT_EQ(got.duration_ns, 10 * kMin);
    EXPECT_FALSE(got.escalated);
  }
  // A need equal to the threshold's points is not kept.
  EXPECT_EQ(MustDecide(*d, T("ssh", "203.0.113.8"), kT0).sanction->need, 0);
}

TEST_F(DecideTest, Ladder) {
  b_.Policy("long", {10 * kMin, kHour});
  b_.Rule("long", {{"sshd", 1}}, 5, "long");
  b_.Trust(OriginKind::kRange, "198.51.100.0/24").max_ban = D(30 * kMin);
  auto& other = b_.Trust(OriginKind::kRange, "198.51.100.0/25");
  other.max_ban = D(0);
  other.require.value = 2;
  auto d = Build();
  history_.counts = {{"203.0.113.1/32", 1}, {"203.0.113.3/32", 3}, {"198.51.100.3/32", 3}};
  struct Case {
    std::string group;
    int64_t want;
    bool escalated;
  };
  const Case cases[] = {
      {"203.0.113.9", 10 * kMin, false},
      {"203.0.113.1", kHour, true},
      {"203.0.113.3", kHour, true},       // past the last rung: the last
      {"198.51.100.3", 30 * kMin, true},  // capped by trust; a cap of 0 caps nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    const Decision got = MustDecide(*d, T("long", c.group), kT0);
    EXPECT_EQ(got.duration_ns, c.want);
    EXPECT_EQ(got.escalated, c.escalated);
    EXPECT_EQ(got.sanction->end - got.sanction->start, std::chrono::seconds(c.want / kSec));
  }
  // The ban decided counts for the offender's next group at once.
  b_.c.policies.back()->tighten.value = 2;
  auto tight = Build();
  EXPECT_EQ(tight->CountScale("long", "203.0.113.9", 10), 10);
  MustDecide(*tight, T("long", "203.0.113.9"), kT0);
  EXPECT_EQ(tight->CountScale("long", "203.0.113.9", 10), 5);
}

TEST_F(DecideTest, EvidenceStart) {
  auto d = Build();
  const int64_t old = kT0 - 11 * kMin;
  const Decision expired = MustDecide(*d, T("slow", "203.0.113.7", old), kT0);
  EXPECT_EQ(expired.action, "expired");
  EXPECT_EQ(expired.reason, "evidence-started duration already over");
  ASSERT_TRUE(expired.sanction.has_value());
  EXPECT_EQ(expired.sanction->start, Sec(kT0S - 660));
  EXPECT_EQ(expired.sanction->end, Sec(kT0S - 60));
  EXPECT_EQ(expired.duration_ns, 10 * kMin);
  // Started at the decision, the same trigger bans.
  EXPECT_EQ(MustDecide(*d, T("any", "203.0.113.7", old), kT0).action, "enforce");
  // An end exactly at now is over too.
  EXPECT_EQ(MustDecide(*d, T("slow", "203.0.113.8", kT0 - 10 * kMin), kT0).action, "expired");
}

TEST_F(DecideTest, DetectOnly) {
  auto d = Build();
  eval::Trigger t = T("ssh", "203.0.113.7");
  t.enforce = false;
  const Decision first = MustDecide(*d, t, kT0);
  EXPECT_EQ(first.action, "record");
  EXPECT_EQ(first.reason, "rule is detect-only");
  ASSERT_TRUE(first.sanction.has_value());
  EXPECT_FALSE(first.sanction->enforced);
  EXPECT_EQ(first.record_key, "203.0.113.7|ssh");
  d->Commit(first);  // not a ban: the cache stays empty
  EXPECT_EQ(d->Active(), 0);
  d->CommitRecord(first.record_key, 42);

  const Decision again = MustDecide(*d, t, kT0 + 5 * kMin);
  EXPECT_EQ(again.action, "record");
  EXPECT_EQ(again.reason, "an active record already answers this trigger");
  EXPECT_EQ(again.record_id, 42);
  EXPECT_FALSE(again.sanction.has_value());

  const Decision after = MustDecide(*d, t, kT0 + 10 * kMin);
  EXPECT_EQ(after.reason, "rule is detect-only");
  EXPECT_TRUE(after.sanction.has_value());
  // The detect-only record is not counted as a ban for the next group.
  EXPECT_EQ(history_.count_calls, 2);
}

TEST_F(DecideTest, PathLimitedExemptions) {
  auto& paths = b_.Exemption();
  paths.range = "203.0.113.0/24";
  paths.only_paths = {"/wp-login.php"};
  auto& whole = b_.Exemption();
  whole.ip = "203.0.113.9";
  whole.note = "monitor";
  // Weight 2 for nginx lines in this rule.
  b_.Rule("web2", {{"nginx", 2}}, 5, "ladder");
  auto d = Build();
  auto engine = parse::Engine::New(b_.c.parsers).value();
  auto line = [&](std::string path) {
    eval::Event e;
    e.parser = "nginx";
    e.raw = "203.0.113.7 GET " + path;
    e.fields = engine.FieldsOf("nginx", e.raw).value();
    return e;
  };
  struct Case {
    std::string name, rule, group;
    std::vector<std::string> paths;
    std::string action, reason;
  };
  const std::string spared = "exemption 203.0.113.0/24";
  const Case cases[] = {
      {"five on the path, one elsewhere",
       "web",
       "203.0.113.7",
       {"/wp-login.php", "/wp-login.php", "/wp-login.php", "/wp-login.php", "/wp-login.php", "/"},
       "exempt",
       spared},
      {"five elsewhere", "web", "203.0.113.7", {"/a", "/b", "/c", "/d", "/e"}, "enforce", ""},
      {"five elsewhere, the next exemption whole",
       "web",
       "203.0.113.9",
       {"/a", "/b", "/c", "/d", "/e"},
       "exempt",
       "exemption 203.0.113.9/32 (monitor)"},
      {"weights of the rule",
       "web2",
       "203.0.113.7",
       {"/a", "/b", "/c", "/wp-login.php"},
       "enforce",
       ""},
      {"weights short", "web2", "203.0.113.7", {"/a", "/b", "/wp-login.php"}, "exempt", spared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eval::Trigger t = T(c.rule, c.group);
    for (const auto& p : c.paths) t.evidence.push_back(line(p));
    const Decision got = MustDecide(*d, t, kT0);
    EXPECT_EQ(got.action, c.action);
    EXPECT_EQ(got.reason, c.reason);
    d->Forget(c.group + "/32");
  }
}

TEST_F(DecideTest, OnActiveBan) {
  auto d = Build();
  // An all-ports ban of 203.0.113.7 running to T0 + 10m, span 10m.
  const Decision first = MustDecide(*d, T("any", "203.0.113.7"), kT0);
  ASSERT_EQ(first.action, "enforce");
  d->Commit(first);

  // Within a minute of the end: nothing moves.
  Decision got = MustDecide(*d, T("any", "203.0.113.7"), kT0 + 60 * kSec);
  EXPECT_EQ(got.action, "absorbed");
  EXPECT_EQ(got.reason, "active sanction already answers this trigger");
  EXPECT_FALSE(got.changed);
  EXPECT_EQ(got.duration_ns, 10 * kMin);
  ASSERT_NE(got.active, nullptr);
  EXPECT_EQ(got.active->end, Sec(kT0S + 600));
  // Later: the end moves to now + span.
  got = MustDecide(*d, T("any", "203.0.113.7"), kT0 + 2 * kMin);
  EXPECT_TRUE(got.changed);
  EXPECT_EQ(got.sanction->end, Sec(kT0S + 120 + 600));

  // The decision's view of the active ban stays valid after Commit replaces it.
  const auto active = got.active;
  d->Commit(got);
  EXPECT_EQ(active->end, Sec(kT0S + 600));
  EXPECT_EQ(d->ActiveFor("203.0.113.7/32", kT0 + 3 * kMin)->end, Sec(kT0S + 720));

  // Another rule's ports are inside an all-ports ban.
  EXPECT_EQ(MustDecide(*d, T("ssh", "203.0.113.7"), kT0 + 3 * kMin).action, "absorbed");
}

TEST_F(DecideTest, ExpandedPorts) {
  auto d = Build();
  d->Commit(MustDecide(*d, T("ssh", "203.0.113.7"), kT0));  // ports 22
  struct Case {
    std::string rule;
    std::vector<uint16_t> want;
  };
  const Case cases[] = {{"smtp", {22, 25, 587, 465}}, {"any", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const Decision got = MustDecide(*d, T(c.rule, "203.0.113.7"), kT0 + kMin);
    EXPECT_EQ(got.action, "expanded");
    EXPECT_EQ(got.reason, "offender also attacks the service of " + c.rule +
                              " — ports widened, clock re-armed");
    EXPECT_TRUE(got.changed);
    EXPECT_EQ(got.sanction->ports, c.want);
    EXPECT_EQ(got.sanction->end, Sec(kT0S + 60 + 600));
    EXPECT_EQ(got.active->ports, std::vector<uint16_t>{22});  // until Commit
  }
}

TEST_F(DecideTest, FleetBanTakesTheRuleWhenExtended) {
  auto d = Build();
  store::Sanction fleet;
  fleet.value = store::ParseValue("203.0.113.7").value();
  fleet.origin = "fleet:peer";
  fleet.start = Sec(kT0S);
  fleet.end = Sec(kT0S + 7200);  // span 2h, longer than the first rung
  fleet.enforced = true;
  d->Note(fleet);
  // Not extended (now + span within a minute of the end): the origin stays.
  Decision got = MustDecide(*d, T("any", "203.0.113.7"), kT0 + 30 * kSec);
  EXPECT_EQ(got.action, "absorbed");
  EXPECT_FALSE(got.changed);
  EXPECT_EQ(got.sanction->origin, "fleet:peer");
  // Extended: the rule's name becomes its origin.
  got = MustDecide(*d, T("any", "203.0.113.7"), kT0 + kHour);
  EXPECT_TRUE(got.changed);
  EXPECT_EQ(got.sanction->origin, "any");
  EXPECT_EQ(got.active->origin, "any");
  EXPECT_EQ(got.sanction->end, Sec(kT0S + 3 * 3600));
}

TEST_F(DecideTest, HistoryFailures) {
  auto d = Build();
  // The store holds a ban in force, but cannot be read: no second ban.
  store::Sanction running;
  running.value = store::ParseValue("203.0.113.7").value();
  running.origin = "ssh";
  running.start = Sec(kT0S - 60);
  running.end = Sec(kT0S + 3600);
  running.enforced = true;
  history_.active["203.0.113.7/32"] = running;
  history_.fail_active = true;
  auto got = d->Decide(T("ssh", "203.0.113.7"), kT0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "active sanction of 203.0.113.7/32: store: active sanction: disk I/O error");
  EXPECT_EQ(history_.count_calls, 0);
  // Read again, it is found and answers the trigger.
  history_.fail_active = false;
  EXPECT_EQ(MustDecide(*d, T("ssh", "203.0.113.7"), kT0).action, "absorbed");
  EXPECT_EQ(d->Misses(), 1);

  history_.fail_count = true;
  got = d->Decide(T("ssh", "203.0.113.8"), kT0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "store: sanction count: disk I/O error");
}

TEST_F(DecideTest, WithoutHistory) {
  // The validate mode builds a decider without a history; deciding with it
  // fails instead of reading through nothing.
  auto d = NewDecider(b_.c, nullptr, clock_).value();
  EXPECT_EQ(MustDecide(*d, T("watch", "203.0.113.7"), kT0).action, "record");
  auto got = d->Decide(T("ssh", "203.0.113.7"), kT0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no record of sanctions to decide 203.0.113.7/32 with");
  EXPECT_EQ(d->CountScale("ssh", "203.0.113.7", 5), 5);
  EXPECT_FALSE(d->BannedKey("203.0.113.7", kT0));
}

TEST_F(DecideTest, ActiveCache) {
  auto d = Build();
  for (std::string ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    const Decision got = MustDecide(*d, T("any", ip), kT0);
    history_.active[got.sanction->value.ToString()] = *got.sanction;
    d->Commit(got);
  }
  d->Stored();
  d->SetComplete();
  EXPECT_EQ(d->Active(), 3);
  EXPECT_FALSE(d->BannedKey("203.0.113.9", kT0));
  EXPECT_EQ(history_.active_calls, 3);  // complete: the history is not asked

  d->SetMaxActive(2);  // evicts .1, the least recently used
  EXPECT_EQ(d->Active(), 2);
  EXPECT_FALSE(d->Knows(store::ParseValue("203.0.113.1").value()));
  EXPECT_TRUE(d->BannedKey("203.0.113.1", kT0 + kSec));  // asked again, found
  EXPECT_EQ(d->Misses(), 1);
  EXPECT_TRUE(d->Knows(store::ParseValue("203.0.113.1").value()));
  EXPECT_FALSE(d->Knows(store::ParseValue("203.0.113.2").value()));  // now the oldest went

  EXPECT_TRUE(d->BannedKey("203.0.113.3/32", kT0));
  EXPECT_FALSE(d->BannedKey("ssh-session", kT0));
  // An ended entry is dropped and not looked up again, even when the
  // history holds a later ban.
  store::Sanction later = history_.active["203.0.113.3/32"];
  later.end = Sec(kT0S + 7200);
  history_.active["203.0.113.3/32"] = later;
  const int calls = history_.active_calls;
  EXPECT_FALSE(d->ActiveFor("203.0.113.3/32", kT0 + 600 * kSec).has_value());
  EXPECT_EQ(history_.active_calls, calls);
  EXPECT_FALSE(d->Knows(store::ParseValue("203.0.113.3").value()));

  d->Forget("203.0.113.1/32");
  EXPECT_EQ(d->Active(), 0);

  // A new decider inherits the cache, its misses and its flag.
  d->Note(later);
  auto next = Build();
  next->SetMaxActive(10);
  next->Inherit(d.get());
  next->Inherit(nullptr);
  EXPECT_EQ(next->Active(), 1);
  EXPECT_EQ(next->Misses(), 1);
  EXPECT_TRUE(next->BannedKey("203.0.113.3", kT0 + 3600 * kSec));
}

// The cache shares the port lists of its entries and rebuilds them once
// more distinct lists came than any rules give: every entry keeps its own
// ports through that, through a decision on it and through a swap.
TEST_F(DecideTest, CachedPortsSurviveTheirRebuild) {
  auto d = Build();
  constexpr int kBans = 2500;
  const auto value = [](int i) {
    return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32";
  };
  for (int i = 0; i < kBans; ++i) {
    store::Sanction s;
    s.id = i + 1;
    s.value = *store::ParseValue(value(i));
    s.ports = {static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(i % 3 == 0 ? 22 : 25)};
    s.origin = "ssh";
    s.start = Sec(kT0S);
    s.end = Sec(kT0S + 3600);
    s.enforced = true;
    d->Note(s);
    if (i % 2 == 1) d->Forget(value(i));  // lists no entry holds any more
  }
  auto next = Build();
  next->Inherit(d.get());
  for (int i : {0, 2, 1022, 1024, 2046, 2498}) {
    SCOPED_TRACE(value(i));
    auto held = next->ActiveFor(value(i), kT0);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->id, i + 1);
    EXPECT_EQ(held->ports, (std::vector<uint16_t>{static_cast<uint16_t>(1000 + i),
                                                  static_cast<uint16_t>(i % 3 == 0 ? 22 : 25)}));
  }
  EXPECT_FALSE(next->ActiveFor(value(1), kT0).has_value());
  // The ssh rule's port 22 widens the ban of an entry without it.
  const Decision got = MustDecide(*next, T("ssh", "10.0.0.2"), kT0);
  ASSERT_EQ(got.action, "expanded");
  EXPECT_EQ(got.sanction->ports, (std::vector<uint16_t>{1002, 25, 22}));
  EXPECT_EQ(got.active->ports, (std::vector<uint16_t>{1002, 25}));
  next->Commit(got);
  EXPECT_EQ(next->ActiveFor("10.0.0.2/32", kT0)->ports, (std::vector<uint16_t>{1002, 25, 22}));
}

// While the state file refuses writes, the history cannot see a new ban:
// the cache keeps it however full it gets, so a second trigger of the same
// address is not a second ban; once stored, the bound holds again.
TEST_F(DecideTest, UnstoredBansStayCached) {
  auto d = Build();
  d->SetMaxActive(2);
  for (std::string ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    d->Commit(MustDecide(*d, T("any", ip), kT0));  // none reaches history_
  }
  // Two pins at most (the bound); the third was cached like a stored one.
  EXPECT_EQ(d->Active(), 2);
  store::Sanction stored = *MustDecide(*d, T("any", "198.51.100.9"), kT0).sanction;
  for (std::string ip : {"203.0.113.1", "203.0.113.2"}) {
    d->Note(stored);  // a stored ban read back: evictable, and evicted first
    EXPECT_NE(MustDecide(*d, T("any", ip), kT0 + kSec).action, "enforce") << ip;
  }
  EXPECT_FALSE(d->Knows(store::ParseValue("198.51.100.9").value()));

  d->Stored();
  EXPECT_EQ(d->Active(), 2);
  d->Commit(MustDecide(*d, T("any", "203.0.113.4"), kT0 + 2 * kSec));
  EXPECT_EQ(d->Active(), 2);  // pinned .4 in, the oldest stored one out
  EXPECT_FALSE(d->Knows(store::ParseValue("203.0.113.1").value()));
}

TEST_F(DecideTest, IPv6Widening) {
  b_.c.fleet.ipv6_widen_to = 48;
  b_.c.fleet.ipv6_widen_after = config::Threshold{3, D(kHour)};
  auto ban = [&](Decider& d, const std::string& key, int64_t at) {
    const Decision got = MustDecide(d, T("any", key), at);
    d.Commit(got);
    return got.sanction->value.ToString();
  };
  {
    auto d = Build();
    EXPECT_EQ(ban(*d, "2001:db8:1:a::/64", kT0), "2001:db8:1:a::/64");
    EXPECT_EQ(ban(*d, "2001:db8:1:b::/64", kT0 + 20 * kMin), "2001:db8:1:b::/64");
    EXPECT_EQ(ban(*d, "2001:db8:1:c::/64", kT0 + 50 * kMin), "2001:db8:1::/48");
  }
  {
    auto d = Build();
    ban(*d, "2001:db8:1:a::/64", kT0);
    ban(*d, "2001:db8:1:b::/64", kT0 + 20 * kMin);
    // At 11:10 the ban of A started before the cutoff 10:10.
    EXPECT_EQ(ban(*d, "2001:db8:1:c::/64", kT0 + 70 * kMin), "2001:db8:1:c::/64");
  }
  {
    auto d = Build();
    // One /64 banned twice counts once, and itself once.
    ban(*d, "2001:db8:1:a::/64", kT0);
    d->Forget("2001:db8:1:a::/64");
    ban(*d, "2001:db8:1:a::/64", kT0 + kMin);
    d->Forget("2001:db8:1:a::/64");
    EXPECT_EQ(ban(*d, "2001:db8:1:a::/64", kT0 + 2 * kMin), "2001:db8:1:a::/64");
    // A single address, another length, IPv4: never noted, never widened.
    ban(*d, "2001:db8:1::5", kT0);
    ban(*d, "2001:db8:1::/56", kT0);
    EXPECT_EQ(ban(*d, "2001:db8:1:d::/64", kT0 + 3 * kMin), "2001:db8:1:d::/64");
    EXPECT_EQ(ban(*d, "203.0.113.7", kT0), "203.0.113.7/32");
    // The widened /48 itself does not count toward later widening.
    EXPECT_EQ(ban(*d, "2001:db8:1:e::/64", kT0 + 4 * kMin), "2001:db8:1::/48");
    d->Forget("2001:db8:1::/48");
    EXPECT_EQ(ban(*d, "2001:db8:2:1::/64", kT0 + 4 * kMin), "2001:db8:2:1::/64");
  }
  b_.c.fleet.ipv6_widen_to = 56;
  b_.c.fleet.ipv6_widen_after = config::Threshold{2, D(kHour)};
  {
    auto d = Build();
    ban(*d, "2001:db8:1:2a7::/64", kT0);
    EXPECT_EQ(ban(*d, "2001:db8:1:2a8::/64", kT0), "2001:db8:1:200::/56");
  }
  for (auto fleet : {config::Fleet{64, {3, D(kHour)}}, config::Fleet{48, {1, D(kHour)}},
                     config::Fleet{48, {3, D(0)}}, config::Fleet{}}) {
    b_.c.fleet = fleet;
    auto d = Build();
    ban(*d, "2001:db8:1:a::/64", kT0);
    ban(*d, "2001:db8:1:b::/64", kT0);
    EXPECT_EQ(ban(*d, "2001:db8:1:c::/64", kT0), "2001:db8:1:c::/64") << fleet.ipv6_widen_to;
  }
}

TEST(ParentOfTest, Prefixes) {
  struct Case {
    std::string prefix;
    int bits;
    std::string want;  // "" none
  };
  const Case cases[] = {
      {"2001:db8:1:2a7::/64", 56, "2001:db8:1:200::/56"},
      {"2001:db8:1:2a7::/64", 48, "2001:db8:1::/48"},
      {"2001:db8:1:2a7::/64", 64, ""},
      {"2001:db8:1:2a7::/64", 0, ""},
      {"2001:db8:1:2a7::1/128", 48, ""},
      {"2001:db8:1::/56", 48, ""},
      {"203.0.113.0/24", 16, ""},
      {"::ffff:0:0/64", 48, ""},
  };
  for (const auto& c : cases) {
    auto got = ParentOf(netaddr::Prefix::Parse(c.prefix).value(), c.bits);
    EXPECT_EQ(got ? got->ToString() : "", c.want) << c.prefix << " " << c.bits;
  }
}

}  // namespace
}  // namespace korvantile::sanction
