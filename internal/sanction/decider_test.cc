/*
 * Checks the decider from the outside: each fixture test fills a configuration builder, has
 * NewDecider turn it into a Decider, then queries that with a fixed instant. It covers the faults
 * that stop a build, the remarks on entries that cannot work, exemptions by address, range,
 * country and AS, and the points an offender must reach. The fake history supplies the counts of
 * earlier sanctions and the fake clock ages their cache, so a test can change either between two
 * queries. The configuration is complete before the build, while origin lookup, own addresses and
 * run-time exemptions are added to the built decider.
 */
#include "internal/sanction/decider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/sanction/decider_testing.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::sanction {
namespace {

using namespace testing;
using config::OriginKind;

// The same instant as kNowS in nanoseconds: configured ends are written from kNowS and queries
// pass kNow, so an end of kNowS + 60 is reached exactly at kNow + 60 * kSec.
constexpr int64_t kNow = kNowS * kSec;

netaddr::Prefix P(std::string_view s) { return ParseGroup(s).value(); }
netaddr::Addr A(std::string_view s) { return netaddr::Addr::Parse(s).value(); }

// GoogleTest makes a new fixture object for each test, so configuration, history counts and clock
// start afresh every time.
class DeciderTest : public ::testing::Test {
 protected:
  // Returns null on a fault, after recording the failure with its message. EXPECT is used because
  // ASSERT needs a function returning void; a caller that wants to stop there asserts on the
  // pointer itself.
  std::unique_ptr<Decider> Build() {
    auto d = NewDecider(b_.c, &history_, clock_);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }

  ConfigBuilder b_;
  // The decider keeps a pointer to this history and a reference to the clock, so both must outlive
  // it; deciders local to a test body do go first.
  FakeHistory history_;
  // CountScale takes no time argument: the age of a cached count comes from this clock, which a
  // test moves with Advance.
  clock::FakeClock clock_{kNow};
};

TEST_F(DeciderTest, BuildRefusals) {
  struct Case {
    std::string name;
    std::function<void(ConfigBuilder&)> set;
    std::string want;
  };
  // Each case adds a single faulty entry and expects the whole message, including the part that
  // names the entry.
  const Case cases[] = {
      {"unknown policy",
       [](ConfigBuilder& b) {
         b.Rule("ssh", {{"sshd", 1}}, 5, "ladder");
       },
       R"(rule ssh: unknown policy "ladder")"},
      {"trust range", [](ConfigBuilder& b) { b.Trust(OriginKind::kRange, "10.0.0.0/33"); },
       R"(trust 10.0.0.0/33: invalid prefix "10.0.0.0/33")"},
      {"trust AS number", [](ConfigBuilder& b) { b.Trust(OriginKind::kAsn, "ASX1"); },
       R"(trust ASX1: "X1" is not an AS number)"},
      {"trust without origin", [](ConfigBuilder& b) { b.Trust(OriginKind::kNone, ""); },
       "trust : an origin is a country, an AS or a range"},
      {"exemption address", [](ConfigBuilder& b) { b.Exemption().ip = "203.0.113.300"; },
       R"(exemption 203.0.113.300: invalid address "203.0.113.300")"},
      {"exemption range", [](ConfigBuilder& b) { b.Exemption().range = "203.0.113.0/40"; },
       R"(exemption 203.0.113.0/40: invalid prefix "203.0.113.0/40")"},
      {"exemption AS", [](ConfigBuilder& b) { b.Exemption().asn = "AS-5"; },
       R"(exemption asn "AS-5": not a number)"},
      {"exemption AS beyond 32 bits", [](ConfigBuilder& b) { b.Exemption().asn = "4294967296"; },
       R"(exemption asn "4294967296": not a number)"},
      {"exemption until",
       [](ConfigBuilder& b) {
         // The address is valid here, so the refusal can only come from the end time.
         auto& e = b.Exemption();
         e.ip = "203.0.113.7";
         e.until = "tomorrow";
       },
       R"(exemption 203.0.113.7: until "tomorrow" is not an RFC3339 time)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh builder for each case: the first fault stops the build, so an entry left over from
    // an earlier case would hide the one under test.
    ConfigBuilder b;
    c.set(b);
    auto d = NewDecider(b.c, &history_, clock_);
    // Must be fatal, since the next line reads the error, which exists only when the build failed.
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST_F(DeciderTest, SkippedAndIdle) {
  b_.Parser("postfix", "mail").Parser("sshd", "auth").Parser("nginx", "web");
  // No input of kind "auth" is declared, so nothing feeds the sshd parser; that is what makes the
  // ssh rule idle.
  b_.Input("mail", {}).Input("web", {80});
  // Bans under this policy cover the ports of the inputs that feed the rule. The mail input has
  // none, so smtp falls back to all ports and earns a remark.
  b_.Policy("svc", {kHour}).ports.mode = "service";
  b_.Rule("smtp", {{"postfix", 1}}, 5, "svc");                   // fed, no ports: remark
  b_.Rule("ssh", {{"sshd", 1}}, 5, "svc");                       // no input of its kind: idle
  b_.Rule("web", {{"nginx", 1}}, 5, "svc");                      // has ports: nothing
  b_.Rule("web-quiet", {{"nginx", 0}, {"sshd", -1}}, 5, "svc");  // no entry counts: idle
  b_.Rule("watch", {{"sshd", 1}}, 5, "");                        // no ban: no entry
  b_.Trust(OriginKind::kCountry, "FR").require.value = 2;
  // Lower case on purpose: the remarks must show the normalised forms AS64500 and DE.
  b_.Exemption().asn = "as64500";
  b_.Exemption().country = "de";
  auto d = Build();
  ASSERT_NE(d, nullptr);
  const std::string geo =
      ": needs the geo databases (pulled from the controller, or agent.yaml geoip:) — inactive "
      "until they are here";
  EXPECT_EQ(d->Skipped(),
            (std::vector<std::string>{
                "rule smtp: policy svc bans the service's ports, but the mail log input of this "
                "machine declares none — banning all ports (agent.yaml, logs: [{path, log, ports: "
                "[...]}])",
                "trust FR" + geo, "exemption AS64500" + geo, "exemption DE" + geo}));
  EXPECT_EQ(d->Idle(), (std::vector<std::string>{"ssh", "web-quiet"}));

  // An empty function counts as no lookup, so all four remarks stay. A real one removes the three
  // geo remarks even though it knows no origin, leaving only that of the smtp rule.
  d->SetOrigin(nullptr);
  EXPECT_EQ(d->Skipped().size(), 4u);
  d->SetOrigin([](const netaddr::Addr&) { return Origin{}; });
  EXPECT_EQ(d->Skipped().size(), 1u);
}

TEST_F(DeciderTest, Exempted) {
  auto add = [this](std::string ip, std::string range, std::string until, std::string note) {
    auto& e = b_.Exemption();
    e.ip = std::move(ip);
    e.range = std::move(range);
    e.until = std::move(until);
    e.note = std::move(note);
  };
  add("203.0.113.7", "", "", "");
  add("", "198.51.100.0/24", "", "partner");
  // An end is exclusive: one equal to the current second is already over, while the next entry,
  // one second later, is still in force.
  add("192.0.2.1", "", timefmt::FormatRFC3339(kNowS), "ends now");
  add("192.0.2.2", "", timefmt::FormatRFC3339(kNowS + 1), "");
  // This end lies beyond what 64-bit Unix nanoseconds can hold (the year 2262), so it works only
  // because ends are compared in seconds.
  add("192.0.2.3", "", "9999-12-31T23:59:59Z", "");
  // Notes are cut to 60 characters plus an ellipsis: 61 are cut, 60 stay whole. The entry starting
  // with é has 61 characters in 62 bytes and keeps é and 59 x, so characters are counted, not
  // bytes.
  add("192.0.2.4", "", "", std::string(61, 'n'));
  add("192.0.2.5", "", "", std::string(60, 'n'));
  add("192.0.2.6", "", "", "é" + std::string(60, 'x'));
  add("2001:db8::1", "", "", "");
  auto& paths = b_.Exemption();
  paths.ip = "192.0.2.9";
  paths.only_paths = {"/wp-*"};
  b_.Exemption().asn = "AS64500";
  auto d = Build();
  d->ExemptSelf({A("::ffff:10.1.2.3"), A("2001:db8:ffff::5")});

  struct Case {
    std::string prefix;
    ExemptAnswer want;
  };
  const std::string loop = "loopback is the machine itself, never an offender";
  const std::string own = "the machine's own address is never an offender";
  const std::string wide = "a range over private, loopback or multicast space is never one offender";
  const Case cases[] = {
      {"127.0.0.1", {loop, true}},
      {"127.0.0.5", {loop, true}},
      {"::1", {loop, true}},
      {"::ffff:127.0.0.1", {loop, true}},
      {"0.0.0.0/0", {loop, true}},
      {"::", {loop, true}},
      {"10.1.2.3", {own, true}},
      {"10.0.0.0/8", {own, true}},
      // Wider than one network: public at its start, private and multicast
      // space inside.
      {"128.0.0.0/1", {wide, true}},
      {"192.0.0.0/8", {wide, true}},
      {"224.0.0.1", {wide, true}},
      {"fc00::/6", {wide, true}},
      {"192.168.7.0/24", {}},
      {"2001:db8:ffff::/64", {own, true}},
      {"203.0.113.7", {"exemption 203.0.113.7/32", true}},
      {"203.0.113.0/24", {"exemption 203.0.113.7/32", true}},
      {"198.51.100.9", {"exemption 198.51.100.0/24 (partner)", true}},
      {"192.0.2.1", {}},
      {"192.0.2.2", {"exemption 192.0.2.2/32", true}},
      {"192.0.2.3", {"exemption 192.0.2.3/32", true}},
      {"192.0.2.4", {"exemption 192.0.2.4/32 (" + std::string(60, 'n') + "…)", true}},
      {"192.0.2.5", {"exemption 192.0.2.5/32 (" + std::string(60, 'n') + ")", true}},
      {"192.0.2.6", {"exemption 192.0.2.6/32 (é" + std::string(59, 'x') + "…)", true}},
      {"192.0.2.9", {"exemption 192.0.2.9/32", true}},  // paths count whole here
      {"2001:db8::/64", {"exemption 2001:db8::1/128", true}},
      {"::ffff:203.0.113.7", {}},  // IPv4-mapped is IPv6: no overlap with IPv4
      {"8.8.8.8", {}},             // an AS exemption, but no origin lookup
  };
  for (const auto& c : cases) EXPECT_EQ(d->Exempted(P(c.prefix), kNow), c.want) << c.prefix;

  d->SetOrigin([](const netaddr::Addr& a) {
    return a == A("8.8.8.8") ? Origin{"US", 64500} : Origin{};
  });
  EXPECT_EQ(d->Exempted(P("8.8.8.8"), kNow), (ExemptAnswer{"exempt: AS64500", true}));
  // An unknown origin, with an empty country and AS number 0, matches no exemption.
  EXPECT_EQ(d->OriginExempt(A("8.8.4.4"), kNow), ExemptAnswer{});
}

TEST_F(DeciderTest, ExemptedMemoEndsWithTheNextExpiry) {
  auto& e = b_.Exemption();
  e.ip = "203.0.113.7";
  e.until = timefmt::FormatRFC3339(kNowS + 60);
  auto d = Build();
  const auto p = P("203.0.113.7");
  EXPECT_TRUE(d->Exempted(p, kNow).exempt);
  // One nanosecond before the end: the time counts as second 59, so the exemption holds. At second
  // 60 it is over, and the memoised answer must go with it.
  EXPECT_TRUE(d->Exempted(p, kNow + 59 * kSec + 999'999'999).exempt);
  EXPECT_FALSE(d->Exempted(p, kNow + 60 * kSec).exempt);

  // Exempt drops the memo: an answer given before is given afresh.
  const auto q = P("198.51.100.1");
  EXPECT_FALSE(d->Exempted(q, kNow).exempt);
  d->Exempt(P("198.51.100.0/24"), kNowS + 3600, "cli");
  EXPECT_EQ(d->Exempted(q, kNow), (ExemptAnswer{"exemption 198.51.100.0/24 (cli)", true}));
  // The end of a run-time exemption limits the memo too; the positive answer just given must not
  // outlive it.
  EXPECT_FALSE(d->Exempted(q, kNow + 3600 * kSec).exempt);
}

TEST_F(DeciderTest, OriginExemptions) {
  // All four spellings must give the same exemption and the same reason text, AS13335.
  for (std::string asn : {"AS13335", "as13335", "As13335", "13335"}) {
    SCOPED_TRACE(asn);
    ConfigBuilder b;
    b.Exemption().asn = asn;
    auto& fr = b.Exemption();
    fr.country = "fr";
    fr.note = "office";
    fr.until = timefmt::FormatRFC3339(kNowS + 10);
    auto d = NewDecider(b.c, &history_, clock_).value();
    EXPECT_FALSE(d->OriginExempt(A("192.0.2.1"), kNow).exempt);  // no lookup yet
    // Only plain IPv4 addresses are known here, so the mapped query below has to reach the lookup
    // as 192.0.2.2. Its upper-case FR must also match the configured "fr".
    d->SetOrigin([](const netaddr::Addr& a) {
      if (a == A("192.0.2.1")) return Origin{"DE", 13335};
      if (a == A("192.0.2.2")) return Origin{"FR", 3215};
      return Origin{};
    });
    EXPECT_EQ(d->OriginExempt(A("192.0.2.1"), kNow), (ExemptAnswer{"exempt: AS13335", true}));
    EXPECT_EQ(d->OriginExempt(A("::ffff:192.0.2.2"), kNow),
              (ExemptAnswer{"exempt: country FR — office", true}));
    EXPECT_FALSE(d->OriginExempt(A("192.0.2.2"), kNow + 10 * kSec).exempt);
  }
}

TEST_F(DeciderTest, ExemptPrefixes) {
  b_.Exemption().range = "198.51.100.0/24";
  auto& ended = b_.Exemption();
  ended.ip = "192.0.2.1";
  ended.until = timefmt::FormatRFC3339(kNowS);
  auto& paths = b_.Exemption();
  paths.ip = "192.0.2.2";
  paths.only_paths = {"/a"};
  b_.Exemption().country = "FR";
  auto d = Build();
  d->ExemptSelf({A("10.0.0.1")});
  // Own addresses come first, then exemptions in configuration order. The country has no prefix
  // and is absent here, yet counts among those in force; the own address is the reverse, listed
  // but not counted.
  EXPECT_EQ(d->ExemptPrefixes(kNow),
            (std::vector<netaddr::Prefix>{P("10.0.0.1"), P("198.51.100.0/24"), P("192.0.2.2")}));
  // In force: the range, the one for paths and the country, not the one
  // that ended; one added at run time counts as well, until its end.
  EXPECT_EQ(d->ExemptionsInForce(kNow), 3);
  d->Exempt(P("203.0.113.0/24"), kNowS + 60, "");
  EXPECT_EQ(d->ExemptionsInForce(kNow), 4);
  EXPECT_EQ(d->ExemptionsInForce(kNow + 61'000'000'000), 3);
}

TEST(PathExemptTest, Patterns) {
  struct Case {
    std::vector<std::string> patterns;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {{"/wp-*"}, "/wp-login.php", true},
      {{"/wp-*"}, "/blog/wp-login.php", false},
      {{"/wp-*"}, "", false},
      {{"/a", "/b/*.php"}, "/b/x.php", true},
      {{"/b/*"}, "/b/c/d", false},
      {{"[", "/x"}, "/x", true},  // a malformed pattern matches nothing, the next still counts
      {{"["}, "[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathExempt(c.patterns, c.path), c.want) << c.path;
}

TEST(ParseGroupTest, Keys) {
  struct Case {
    std::string key;
    std::string want;  // prefix text, or the error
  };
  // Host bits are kept, not masked off, and an IPv6 zone such as %eth0 is dropped.
  const Case cases[] = {
      {"203.0.113.7", "203.0.113.7/32"},
      {"203.0.113.0/24", "203.0.113.0/24"},
      {"203.0.113.9/24", "203.0.113.9/24"},  // as written
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"ssh-session-4", "neither an address nor a range"},
      {"", "neither an address nor a range"},
  };
  for (const auto& c : cases) {
    auto p = ParseGroup(c.key);
    EXPECT_EQ(p ? p->ToString() : p.error().message(), c.want) << c.key;
  }
}

TEST_F(DeciderTest, CountScale) {
  b_.Policy("flat", {kHour});
  auto& tight = b_.Policy("tight", {kHour});
  // Divides the points once per earlier ban, rounding up: 10 points give 5 after one ban, and
  // after three 10 / 8 = 1.25, so 2.
  tight.tighten.value = 2;
  tight.decay = D(24 * kHour);
  // Guards exact decimal arithmetic: 21 / 1.4 is 15, but in binary doubles it lands just above 15
  // and would round up to 16. The trust factor 1.1 on 50 points does the same, giving 56 instead
  // of 55.
  b_.Policy("tight14", {kHour}).tighten.value = 1.4;
  b_.Rule("plain", {{"p", 1}}, 5, "flat");
  b_.Rule("repeat", {{"p", 1}}, 10, "tight");
  b_.Rule("repeat14", {{"p", 1}}, 21, "tight14");
  b_.Rule("watch", {{"p", 1}}, 5, "");
  b_.Trust(OriginKind::kRange, "198.51.100.0/24").require.value = 1.5;
  b_.Trust(OriginKind::kRange, "198.51.100.128/25").require.value = 3;
  b_.Trust(OriginKind::kRange, "192.0.2.0/24").require.value = 0.1;
  b_.Trust(OriginKind::kRange, "203.0.113.0/24").require.value = 1.1;
  b_.Trust(OriginKind::kCountry, "fr").require.value = 2;
  auto d = Build();
  history_.counts = {
      {"192.0.2.77/32", 3}, {"198.51.100.9/32", 1}, {"10.0.0.1/32", 1}, {"10.0.0.3/32", 3}};

  struct Case {
    std::string rule, key;
    int64_t points, want;
  };
  const Case cases[] = {
      {"plain", "198.51.100.9", 5, 8},     // 7.5 up
      {"plain", "192.0.2.9", 5, 1},        // 0.5 up, at least 1
      {"plain", "198.51.100.200", 5, 15},  // the stronger of 1.5 and 3
      {"plain", "203.0.113.1", 50, 55},    // exact decimal product
      {"watch", "198.51.100.9", 5, 8},     // no ban: trust only
      {"unknown", "10.0.0.1", 5, 5},      {"plain", "not-an-address", 5, 5},
      {"repeat", "10.0.0.1", 10, 5},                                       // one earlier ban
      {"repeat", "10.0.0.3", 10, 2},                                       // three
      {"repeat", "10.0.0.3", 1, 1},       {"repeat", "10.0.0.2", 10, 10},  // none
      {"repeat", "198.51.100.9", 5, 4},  // trust first (8), then 8 / 2
      {"repeat14", "10.0.0.1", 21, 15},   {"plain", "10.0.0.1", 5, 5},  // no tighten
      {"plain", "8.8.8.8", 5, 5},  // a country entry, without lookup
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d->CountScale(c.rule, c.key, c.points), c.want) << c.rule << " " << c.key;
  }
  // The count asked of the store reaches back by the policy's memory.
  EXPECT_EQ(history_.last_since, store::FromUnixSeconds(kNowS - 24 * 3600));

  // With a lookup the country entry applies: FR doubles 5 to 10, while DE has no entry and leaves
  // 5.
  d->SetOrigin([](const netaddr::Addr& a) {
    return a == A("8.8.8.8") ? Origin{"FR", 0} : Origin{"DE", 0};
  });
  EXPECT_EQ(d->CountScale("plain", "8.8.8.8", 5), 10);
  EXPECT_EQ(d->CountScale("plain", "8.8.4.4", 5), 5);
}

TEST_F(DeciderTest, PriorCountCache) {
  auto& tight = b_.Policy("tight", {kHour});
  tight.tighten.value = 2;
  b_.Rule("repeat", {{"p", 1}}, 10, "tight");
  auto d = Build();
  history_.counts["10.0.0.1/32"] = 1;

  EXPECT_EQ(d->CountScale("repeat", "10.0.0.1", 10), 5);
  EXPECT_EQ(history_.last_since, store::Time{});  // no memory: every earlier ban counts
  history_.counts["10.0.0.1/32"] = 3;
  EXPECT_EQ(d->CountScale("repeat", "10.0.0.1", 10), 5);  // cached
  EXPECT_EQ(history_.count_calls, 1);
  // Exactly the cache's lifetime, so the entry is stale at its end and the new count of three is
  // read: 10 / 8, rounded up to 2.
  clock_.Advance(10 * kMin);
  EXPECT_EQ(d->CountScale("repeat", "10.0.0.1", 10), 2);  // stale after ten minutes
  history_.counts["10.0.0.1/32"] = 0;
  // Drops the cached count at once, without the clock moving, so the zero in the store takes
  // effect on the next call.
  d->Forgive("10.0.0.1/32");
  EXPECT_EQ(d->CountScale("repeat", "10.0.0.1", 10), 10);
  // Three reads of the store: the first call, the one after ten minutes and the one after Forgive.
  EXPECT_EQ(history_.count_calls, 3);

  // A store error: no tightening, nothing cached, the next call asks again.
  history_.counts["10.0.0.2/32"] = 1;
  history_.fail_count = true;
  EXPECT_EQ(d->CountScale("repeat", "10.0.0.2", 10), 10);
  history_.fail_count = false;
  EXPECT_EQ(d->CountScale("repeat", "10.0.0.2", 10), 5);
  // Two more reads than before: the failed one counts, and because it left nothing in the cache
  // the retry had to ask again.
  EXPECT_EQ(history_.count_calls, 5);
}

}  // namespace
}  // namespace korvantile::sanction
