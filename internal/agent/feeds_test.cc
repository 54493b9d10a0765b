/*
 * Checks the list code in three layers that build on each other. The carve, its key and the
 * controller's prefixes are tested as plain functions on tables of cases; then a Feeds is driven
 * directly, mostly against nftables in a test namespace; last, a whole agent is started on a
 * temporary directory. The kernel tests follow one pattern: write list files, load, wait for the
 * run, then ask the sets or the log. The wait matters, because the run happens on another thread
 * and nothing may be read as its result before.
 */
#include "internal/agent/feeds.h"
#include "internal/agent/agent_fixture.h"
#include "internal/feed/list_testing.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>

#include "internal/agent/agent.h"
#include "internal/agent/log_testing.h"
#include "internal/agent/options_testing.h"
#include "internal/clock/fake_clock.h"
#include "internal/nft/fake_applier.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"
#include "internal/sanction/decider_testing.h"
#include "internal/testutil/temp_dir.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agent {
namespace {

using namespace std::chrono_literals;
using sanction::testing::ConfigBuilder;
using sanction::testing::FakeHistory;

using testing::A;
using testing::kSec;
using testing::P;
// 2026-12-15 00:00:00 UTC.
constexpr int64_t kNowS = 1797292800;
// Load and the decider count in nanoseconds, while the RFC 3339 text of an exemption's end is made
// from kNowS in seconds.
constexpr int64_t kNow = kNowS * kSec;

std::vector<std::string> Texts(const std::vector<netaddr::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ToString());
  return out;
}

// Whether the kernel's sets of the list hold the address.
bool Blocks(const nft::TestNamespace& ns, std::string_view list, std::string_view address) {
  const bool v4 = A(address).Is4();
  for (const char* kind : {"", "n"}) {
    const std::string set = fmt::format("feed{}{}_{}", v4 ? "4" : "6", kind, list);
    if (ns.Run({"nft", "get", "element", "inet", "korvantile", set,
                fmt::format("{{ {} }}", address)})) {
      return true;
    }
  }
  return false;
}

// A decider whose machine owns 198.51.100.77 and 2001:db8:5::1, with
// 203.0.113.9 exempt, 192.0.2.128/26 exempt until a second after now, and
// the country FR exempt; FR holds 203.0.113.64/26 and 2001:db8:f::/48.
std::shared_ptr<sanction::Decider> TestDecider(FakeHistory& history, const clock::Clock& clock) {
  ConfigBuilder b;
  b.Exemption().ip = "203.0.113.9";
  auto& brief = b.Exemption();
  brief.range = "192.0.2.128/26";
  // One second past now: the exemption holds for the cases at kNow and has ended for the one at
  // kNow + 2 s.
  brief.until = timefmt::FormatRFC3339(kNowS + 1);
  // Lower case here, while the origin lookup below answers "FR": the cases that expect a dropped
  // entry hold only if the two match regardless of case.
  b.Exemption().country = "fr";
  std::shared_ptr<sanction::Decider> d =
      std::move(sanction::NewDecider(b.c, &history, clock).value());
  d->ExemptSelf({A("198.51.100.77"), A("2001:db8:5::1")});
  d->SetOrigin([](const netaddr::Addr& a) {
    const bool fr = P("203.0.113.64/26").Contains(a) || P("2001:db8:f::/48").Contains(a);
    return sanction::Origin{fr ? "FR" : "US", 0};
  });
  return d;
}

TEST(FeedCarveTest, TakesOutWhatMustNeverBeBlocked) {
  FakeHistory history;
  clock::FakeClock clock{kNow};
  auto decider = TestDecider(history, clock);
  struct Case {
    const char* name;
    int64_t at;
    const char* entry;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"untouched", kNow, "192.0.2.0/26", {"192.0.2.0/26"}},
      {"split around the machine's own address",
       kNow,
       "198.51.100.64/28",
       {"198.51.100.64/29", "198.51.100.72/30", "198.51.100.76/32", "198.51.100.78/31"}},
      {"the machine's own IPv6 address", kNow, "2001:db8:5::/127", {"2001:db8:5::/128"}},
      {"an exempt address inside", kNow, "203.0.113.8/30", {"203.0.113.8/32", "203.0.113.10/31"}},
      {"equal to an exempt range", kNow, "192.0.2.128/26", {}},
      {"inside an exempt range", kNow, "192.0.2.130/32", {}},
      {"the range's exemption has ended", kNow + 2 * kSec, "192.0.2.128/26", {"192.0.2.128/26"}},
      {"first address in an exempt country: dropped whole", kNow, "203.0.113.64/25", {}},
      {"first address elsewhere",
       kNow,
       "203.0.113.0/26",
       {"203.0.113.0/29", "203.0.113.10/31", "203.0.113.12/30", "203.0.113.16/28",
        "203.0.113.32/27", "203.0.113.8/32"}},
      {"IPv6 in an exempt country", kNow, "2001:db8:f:1::/64", {}},
  };
  for (const Case& c : cases) {
    // The case's moment goes to both the carve and the exempt prefixes; the fake clock itself
    // stays at kNow.
    auto carve = FeedCarve(decider, c.at, decider->ExemptPrefixes(c.at));
    std::vector<std::string> got = Texts(carve(P(c.entry)));
    std::vector<std::string> want = c.want;
    // Both sides are sorted as text, so the order in which the carver returns its pieces is left
    // open.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.name;
  }
}

// The key tells the list manager whether a list needs carving again: the
// same exemptions in any order give the same key; exemptions by origin
// depend on the database too, so they give none (carve every run).
TEST(FeedCarveKeyTest, NamesTheMergedExemptionsOrNothing) {
  struct Case {
    bool origin_exemptions;
    std::vector<const char*> exempt;
    std::string want;
  };
  const Case cases[] = {
      {false, {"192.0.2.0/24", "192.0.2.7/32", "2001:db8::1/128"},
       "exempt:192.0.2.0/24 2001:db8::1/128 "},
      {false, {"2001:db8::1/128", "192.0.2.7/32", "192.0.2.9/24"},
       "exempt:192.0.2.0/24 2001:db8::1/128 "},
      {false, {}, "exempt:"},
      {true, {"192.0.2.0/24"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<netaddr::Prefix> exempt;
    for (const char* e : c.exempt) exempt.push_back(P(e));
    EXPECT_EQ(FeedCarveKey(c.origin_exemptions, exempt), c.want);
  }
}

TEST(ControllerPrefixesTest, LiteralsAndNames) {
  std::vector<std::string> asked;
  HostLookup lookup = [&](const std::string& host, std::stop_token) {
    asked.push_back(host);
    if (host != "ctl.example") return std::vector<netaddr::Addr>{};
    // The third address is the first in its IPv4-mapped form, so three answers must give only two
    // prefixes.
    return std::vector<netaddr::Addr>{A("192.0.2.10"), A("2001:db8::10"), A("::ffff:192.0.2.10")};
  };
  struct Case {
    const char* url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"https://192.0.2.5:8443/api", {"192.0.2.5/32"}},
      {"https://[::ffff:192.0.2.6]/", {"192.0.2.6/32"}},
      {"https://[2001:db8::7]:443", {"2001:db8::7/128"}},
      {"https://ctl.example:8443", {"192.0.2.10/32", "2001:db8::10/128"}},
      {"https://unknown.example", {}},
      {"", {}},
      {"not a url", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Texts(ControllerPrefixes(c.url, lookup, {})), c.want) << c.url;
  }
  // Literals never reach the resolver.
  EXPECT_EQ(asked, (std::vector<std::string>{"ctl.example", "unknown.example"}));
}

// Holds what the tests of a running Feeds share: a directory that plays the received bundle, a
// clock fixed at kNow and a log kept in memory. A Feeds is local to its test, so its thread has
// been joined before these members go.
class FeedsKernelTest : public ::testing::Test {
 protected:
  void WriteList(std::string_view name, const std::vector<std::string>& entries) {
    dir_.Write(fmt::format("received/lists/{}.set", name), feed::testing::ListFileText(entries));
  }
  const log::Record* Find(std::string_view message) {
    // The copy in the fixture keeps the returned pointer valid after the call, but only until the
    // next Find replaces it.
    records_ = logs_->Records();
    return agent::testing::FirstRecord(records_, message);
  }
  static std::string Attr(const log::Record* r, std::string_view key) {
    return agent::testing::AttrText(r, key);
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_{kNow};
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  std::vector<log::Record> records_;
};

// The controller's name is found on the list task: Load returns while the
// lookup still waits, and the run keeps the decider it was given after the
// caller let go of it, as a configuration swap does. Runs asked for while
// one is under way follow it, one at a time.
TEST_F(FeedsKernelTest, RunsOffTheCallerWithTheDeciderItWasGiven) {
  KORVANTILE_TEST_NAMESPACE(ns);
  // Feeds puts its sets into the agent's table and is used here without an agent, so the test
  // creates the table first.
  ASSERT_TRUE(nft::Table(&ns.Applier()).Ensure().has_value());
  std::promise<void> answer;
  // Shared, because the lookups of both runs wait for the same answer. The wait is limited to ten
  // seconds so that a failure cannot hang the test.
  std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> in_lookup{0};
  std::atomic<int> most_at_once{0};
  HostLookup lookup = [&](const std::string&, std::stop_token) {
    // Would reach 2 if the lookups of two runs ever overlapped.
    most_at_once = std::max(most_at_once.load(), ++in_lookup);
    answered.wait_for(10s);
    --in_lookup;
    return std::vector<netaddr::Addr>{A("192.0.2.50")};
  };
  // Declared after everything the lookup captures by reference, so that its destructor ends the
  // thread before those variables go.
  Feeds feeds(&ns.Applier(), log::Logger(logs_), dir_.File("received"), lookup);
  ConfigBuilder b;
  b.c.agent.controller = "https://ctl.example";

  WriteList("spam", {"192.0.2.48/29", "203.0.113.64/26"});
  {
    FakeHistory history;
    auto decider = TestDecider(history, clock_);
    feeds.Load(b.c, decider, kNow);
  }                                // the caller's decider is gone; the run holds its own
  // The file is unchanged, but this run's key holds only the controller's address while the first
  // also held the decider's prefixes. The keys differ, so the list is carved again.
  feeds.Load(b.c, nullptr, kNow);  // a second run, queued behind the first
  EXPECT_EQ(Find("feed applied"), nullptr) << "Load waited for the run";
  answer.set_value();
  feeds.Wait();
  EXPECT_EQ(most_at_once.load(), 1);
  // The attribute counts entries touched by the carve, not addresses: the /29 that loses one
  // address counts as one.
  std::vector<std::string> left_out;
  for (const log::Record& r : logs_->Records()) {
    if (r.message == "feed applied") left_out.push_back(Attr(&r, "left_out"));
  }
  // First the country's range and the split around the controller, then
  // the split alone.
  EXPECT_EQ(left_out, (std::vector<std::string>{"2", "1"}));

  // The second run, without a decider, carves only the controller out.
  EXPECT_TRUE(Blocks(ns, "spam", "192.0.2.49"));
  EXPECT_FALSE(Blocks(ns, "spam", "192.0.2.50"));
  EXPECT_TRUE(Blocks(ns, "spam", "203.0.113.70"));
}

// Three runs over the same folder: both lists good, then one damaged and one changed, then the
// damaged file removed.
TEST_F(FeedsKernelTest, ARefusedFileKeepsItsLastGoodListAndAGoneFileDropsIt) {
  KORVANTILE_TEST_NAMESPACE(ns);
  ASSERT_TRUE(nft::Table(&ns.Applier()).Ensure().has_value());
  Feeds feeds(&ns.Applier(), log::Logger(logs_), dir_.File("received"));
  const config::Config cfg;
  WriteList("spam", {"192.0.2.0/28", "198.51.100.7"});
  WriteList("other", {"203.0.113.0/28"});
  feeds.Load(cfg, nullptr, kNow);
  feeds.Wait();
  ASSERT_TRUE(Blocks(ns, "spam", "198.51.100.7"));

  // A damaged spam list, a changed other list.
  WriteList("spam", {"192.0.2.0/28", "10.0.0.1", "198.51.100.8"});
  // Changed in the same run to show that one refused file does not hold back the others.
  WriteList("other", {"203.0.113.16/28"});
  feeds.Load(cfg, nullptr, kNow);
  feeds.Wait();
  EXPECT_EQ(Attr(Find("a published list was refused"), "err"),
            "spam.set: line 3: 10.0.0.1 is not a public address");
  // The file is refused as a whole: .7 from the earlier list stays, and .8, valid by itself, is
  // not taken over.
  EXPECT_TRUE(Blocks(ns, "spam", "198.51.100.7"));
  EXPECT_FALSE(Blocks(ns, "spam", "198.51.100.8"));
  EXPECT_TRUE(Blocks(ns, "other", "203.0.113.17"));
  EXPECT_FALSE(Blocks(ns, "other", "203.0.113.1"));

  // Removing the file is what tells "gone" from "refused": KeepRefused puts a list back only while
  // its .set file exists.
  ASSERT_EQ(::unlink(dir_.File("received/lists/spam.set").c_str()), 0);
  feeds.Load(cfg, nullptr, kNow);
  feeds.Wait();
  // Looks for the set's name in the ruleset, because Blocks would also return false for a set left
  // behind empty.
  EXPECT_EQ(ns.Ruleset().find("feed4_spam"), std::string::npos) << ns.Ruleset();
  EXPECT_TRUE(Blocks(ns, "other", "203.0.113.17"));
}

TEST_F(FeedsKernelTest, AFailedApplyIsLogged) {
  // Fails each script it is given, so the run breaks off at its first step, the declaring of the
  // set. Wait must still return, as a failed run also clears busy_.
  nft::FakeApplier refusing([](std::string_view) { return errors::Fail("nft: no such table"); });
  Feeds feeds(&refusing, log::Logger(logs_), dir_.File("received"));
  WriteList("spam", {"192.0.2.0/28"});
  feeds.Load(config::Config(), nullptr, kNow);
  feeds.Wait();
  EXPECT_EQ(Attr(Find("applying the published lists"), "err"),
            "feed spam: declaring: nft: no such table");
}

// The lists of a running agent, against the real kernel.
class AgentFeedsTest : public FeedsKernelTest {
 protected:
  AgentFeedsTest() {
    dir_.Write("conf/agent.yaml", "logs:\n  - path: /nonexistent/auth.log\n    log: ssh\n");
    dir_.Write("conf/exemptions.yaml", "- ip: 203.0.113.9\n");
  }
  Options Opts(nft::Applier* applier) {
    Options o = agent::testing::TestOptions(dir_, applier, logs_, &clock_);
    // Fixed, so that the carve does not depend on the addresses of the host running the test.
    o.own_addresses = [] { return std::vector<netaddr::Addr>{A("198.51.100.77")}; };
    return o;
  }
  // Hides the base class's WriteList: an agent looks for the bundle under state/received, not
  // under received.
  void WriteList(std::string_view name, const std::vector<std::string>& entries) {
    dir_.Write(fmt::format("state/received/lists/{}.set", name),
               feed::testing::ListFileText(entries));
  }
};

TEST_F(AgentFeedsTest, ListsInTheReceivedDirectoryReachTheKernelCarved) {
  KORVANTILE_TEST_NAMESPACE(ns);
  WriteList("spam", {"198.51.100.64/26", "203.0.113.0/28", "192.0.2.7"});
  auto a = Agent::Start(Opts(&ns.Applier()));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_NE((*a)->feeds(), nullptr);
  (*a)->feeds()->Wait();
  EXPECT_TRUE(Blocks(ns, "spam", "198.51.100.76"));
  EXPECT_FALSE(Blocks(ns, "spam", "198.51.100.77"));
  EXPECT_TRUE(Blocks(ns, "spam", "203.0.113.8"));
  EXPECT_FALSE(Blocks(ns, "spam", "203.0.113.9"));
  EXPECT_TRUE(Blocks(ns, "spam", "192.0.2.7"));
  // Two of the three entries were cut: the /26 around the machine's own .77 and the /28 around the
  // exempt .9. The single address passed unchanged.
  EXPECT_EQ(Attr(Find("feed applied"), "left_out"), "2");

  // A new list arrives with the next configuration.
  WriteList("more", {"192.0.2.64/28"});
  (*a)->LoadFeeds();
  (*a)->feeds()->Wait();
  EXPECT_TRUE(Blocks(ns, "more", "192.0.2.65"));
  // A run applies the whole folder, so the earlier list stays because its file is still there.
  EXPECT_TRUE(Blocks(ns, "spam", "192.0.2.7"));
}

TEST_F(AgentFeedsTest, ARangeOverPrivateSpaceReachesNoSet) {
  KORVANTILE_TEST_NAMESPACE(ns);
  WriteList("wide", {"128.0.0.0/1"});
  WriteList("wide6", {"fc00::/6"});
  WriteList("spam", {"203.0.113.0/28"});
  auto a = Agent::Start(Opts(&ns.Applier()));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_NE((*a)->feeds(), nullptr);
  (*a)->feeds()->Wait();
  // Shows that the run reached the kernel; without it the checks below would also pass with no
  // sets at all.
  EXPECT_TRUE(Blocks(ns, "spam", "203.0.113.1"));
  for (const char* list : {"wide", "wide6", "spam"}) {
    for (const char* inside : {"192.168.1.1", "172.16.0.1", "224.0.0.1", "fd00::1"}) {
      EXPECT_FALSE(Blocks(ns, list, inside)) << list << " " << inside;
    }
  }
  EXPECT_EQ(ns.Ruleset().find("128.0.0.0/1"), std::string::npos) << ns.Ruleset();
}

TEST_F(AgentFeedsTest, DetectOnlyAppliesNoList) {
  // Replaces the agent.yaml written by the constructor, before Start reads it.
  dir_.Write("conf/agent.yaml",
             "state: detect-only\nlogs:\n  - path: /nonexistent/auth.log\n    log: ssh\n");
  WriteList("spam", {"192.0.2.0/28"});
  nft::FakeApplier applier;
  auto a = Agent::Start(Opts(&applier));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ((*a)->feeds(), nullptr);
  (*a)->LoadFeeds();
  // LoadFeeds must cope with there being no Feeds, and neither it nor the start may have handed
  // nft a script.
  EXPECT_TRUE(applier.scripts.empty());
}

}  // namespace
}  // namespace korvantile::agent
