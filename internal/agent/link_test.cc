#include "internal/agent/link.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/control_handler.h"
#include "internal/control/controller_testing.h"
#include "internal/feed/list_testing.h"
#include "internal/file/file.h"
#include "internal/testutil/eventually.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agent {
namespace {

using namespace std::chrono_literals;
using testing::kBase;
using testing::kSec;

TEST(LinkCounts, FlowCountsSplitByKindWithTheirExemptParts) {
  const eval::FlowTable flow = {{{"192.0.2.1", false}, 4},
                                {{"192.0.2.1", true}, 2},
                                {{"203.0.113.9", false}, 3},
                                {{"", true}, 7}};
  const std::vector<control::HitCount> got =
      HitCountsOf(flow, [](std::string_view key) { return key == "203.0.113.9"; });
  struct Want {
    std::string value;
    int64_t count, test, exempt, test_exempt;
  };
  const Want want[] = {
      {"", 0, 7, 0, 0},
      {"192.0.2.1", 4, 0, 0, 0},
      {"192.0.2.1", 0, 2, 0, 0},
      {"203.0.113.9", 3, 0, 3, 0},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].value, want[i].value) << i;
    EXPECT_EQ(got[i].count, want[i].count) << i;
    EXPECT_EQ(got[i].test, want[i].test) << i;
    EXPECT_EQ(got[i].exempt, want[i].exempt) << i;
    EXPECT_EQ(got[i].test_exempt, want[i].test_exempt) << i;
    EXPECT_EQ(got[i].at, store::Time{}) << i;
  }
  // Handed back, they sum by key and kind and leave their exempt parts.
  std::vector<control::HitCount> back = got;
  back.push_back({.value = "192.0.2.1", .count = 1, .test = 1, .exempt = 1});
  EXPECT_EQ(FlowTableOf(back), (eval::FlowTable{{{"192.0.2.1", false}, 5},
                                                {{"192.0.2.1", true}, 3},
                                                {{"203.0.113.9", false}, 3},
                                                {{"", true}, 7}}));
}

TEST(LinkCounts, ALongBackfillTurnsIntoOneLinePerMinute) {
  // 3 minutes of 2000 offenders, each with hits of both kinds on its first.
  std::map<int64_t, eval::FlowTable> minutes;
  for (int m = 0; m < 3; ++m) {
    eval::FlowTable& t = minutes[60 * m];
    for (int i = 0; i < 2000; ++i) {
      t[{"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), false}] = 2;
    }
    t[{"10.9.9.9", true}] = 5;
  }
  const std::vector<control::HitCount> got = BackfillOf(minutes);
  // 2001 lines for each of the first three minutes: the list passed 5000
  // within the third, so nothing is cut; a fourth minute is summed.
  ASSERT_EQ(got.size(), 3u * 2001);
  EXPECT_EQ(got[0].at, store::FromUnixSeconds(0));
  EXPECT_EQ(got.back().at, store::FromUnixSeconds(120));
  minutes[180] = minutes[0];
  minutes[240] = minutes[0];
  const std::vector<control::HitCount> more = BackfillOf(minutes);
  ASSERT_EQ(more.size(), 3u * 2001 + 2);
  for (size_t i = more.size() - 2; i < more.size(); ++i) {
    EXPECT_EQ(more[i].value, "");
    EXPECT_EQ(more[i].count, 4000);
    EXPECT_EQ(more[i].test, 5);
  }
  EXPECT_EQ(more.back().at, store::FromUnixSeconds(240));
}

TEST(LinkTask, AStoppedLinkIsSaidOnlyWhileTheAgentRuns) {
  for (const bool stopping : {false, true}) {
    auto logs = std::make_shared<log::MemoryHandler>();
    std::stop_source stop;
    if (stopping) stop.request_stop();
    RunLink(stop.get_token(), control::Options{}, log::Logger(logs));  // incomplete: fails at once
    const std::vector<log::Record> said =
        logs->WithMessage("controller link stopped — running on the last configuration received");
    ASSERT_EQ(said.size(), stopping ? 0u : 1u) << stopping;
    if (!stopping) {
      EXPECT_EQ(log::AttrText(said[0], "err"), "control: store, write and handler are required");
    }
  }
}

class LinkTest : public testing::AgentFixture {
 protected:
  LinkTest() {
    WriteSshRule();
    dir_.Write("conf/exemptions.yaml", "- ip: 203.0.113.9\n  note: partner\n");
    dir_.Write("auth.log", "");
  }

  // agent.yaml names the controller, and the store holds an enrolment with
  // its pin, as the tool leaves them.
  void EnrolWith(const control::testing::StandInController& controller) {
    Configure("mode: enrolled\ncontroller: " + controller.url() + "\n");
    dir_.MakeDir("state");
    auto s = store::Store::Open(StatePath());
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->SaveEnrolment("web1", "cred-1", controller.pin(), "3.1",
                                 store::FromUnixSeconds(kBase / kSec)));
  }

  // What the agent logged, a line each, for a failure's message.
  std::string Said() {
    std::string out;
    for (const log::Record& r : logs_->Records()) {
      out += "\n" + r.message;
      for (const log::Attr& at : r.attrs) out += " " + at.key + "=" + at.value.text();
    }
    return out;
  }

  void Lines(Agent& a, const std::vector<std::string>& from) {
    std::string text;
    for (const std::string& ip : from) text += "2026-12-14T23:59:30Z fail from " + ip + "\n";
    ASSERT_TRUE(file::Append(dir_.File("auth.log"), text));
    clock_.Advance(kFollowIdleNanos);  // past the idle file's back-off
    a.RunPass();
  }
};

TEST_F(LinkTest, TheLinkDrainsTheLoopsCountsAndWatchedOffenders) {
  auto a = StartOk();
  ASSERT_TRUE(a);
  PassUntilRestored(*a);
  auto view = store::Store::OpenReadWriteNoMigrate(StatePath());
  ASSERT_TRUE(view.has_value());
  control::Options o = LinkOptions(*a, a->control(), *view);
  Lines(*a, {"192.0.2.50", "192.0.2.50", "203.0.113.9"});

  ASSERT_EQ(a->metrics().hits, 3);
  auto flow = AsLink(*a, o.flow);
  std::map<std::string, control::HitCount> by_value;
  for (const control::HitCount& h : flow) by_value[h.value] = h;
  ASSERT_EQ(by_value.size(), 2u);
  EXPECT_EQ(by_value["192.0.2.50"].count, 2);
  EXPECT_EQ(by_value["192.0.2.50"].exempt, 0);
  EXPECT_EQ(by_value["203.0.113.9"].count, 1);
  EXPECT_EQ(by_value["203.0.113.9"].exempt, 1);
  EXPECT_TRUE(AsLink(*a, o.flow).empty()) << "drained once";
  // Given back, they come again with the next drain.
  AsLink(*a, [&] { o.unflow(flow); });
  EXPECT_EQ(AsLink(*a, o.flow).size(), 2u);

  // Both are near the threshold; the exempt one says why it is exempt.
  std::vector<control::Watched> watched;
  AsLink(*a, [&] { o.watch(0, nullptr, nullptr, watched); });
  std::map<std::string, control::Watched> watch;
  for (const control::Watched& w : watched) watch[w.value] = w;
  ASSERT_EQ(watch.size(), 2u);
  EXPECT_EQ(watch["192.0.2.50"].rule, "ssh");
  EXPECT_EQ(watch["192.0.2.50"].count, 2);
  EXPECT_EQ(watch["192.0.2.50"].need, 3);
  EXPECT_EQ(watch["192.0.2.50"].lines.size(), 2u);
  EXPECT_EQ(watch["192.0.2.50"].exempt, "");
  EXPECT_EQ(watch["203.0.113.9"].exempt, "exemption 203.0.113.9/32 (partner)");
  // An offender the link holds unchanged goes as rule and value alone.
  const control::SameTest same = [](const std::string&, const std::string& value, int64_t, int64_t,
                                    store::Time, store::Time) { return value == "192.0.2.50"; };
  AsLink(*a, [&] { o.watch(0, nullptr, &same, watched); });
  for (const control::Watched& w : watched) watch[w.value] = w;
  EXPECT_TRUE(watch["192.0.2.50"].same);
  EXPECT_EQ(watch["192.0.2.50"].rule, "ssh");
  EXPECT_TRUE(watch["192.0.2.50"].lines.empty());

  // The third line bans: the banned offender leaves the watch, and departs.
  Lines(*a, {"192.0.2.50"});
  AsLink(*a, [&] { o.watch(0, nullptr, nullptr, watched); });
  ASSERT_EQ(watched.size(), 1u);
  EXPECT_EQ(watched[0].value, "203.0.113.9");
  auto departed = AsLink(*a, o.departures);
  ASSERT_EQ(departed.size(), 1u);
  EXPECT_EQ(departed[0].rule, "ssh");
  EXPECT_EQ(departed[0].value, "192.0.2.50");
  EXPECT_EQ(departed[0].reason, "convicted");
}

// An enrolled agent on the stand-in controller, restarted after the
// controller spoke: what it runs on comes from what it kept on disk.
class LinkRestartTest : public LinkTest {
 protected:
  LinkRestartTest() {
    // The local rule is lax: an attacker with three failures goes free.
    dir_.Write("conf/rules/ssh.yaml",
               "rule: ssh\nparsers: [fail]\nthreshold: 10/10m\nban: short\nreport: none\n");
  }

  static control::testing::Reply Answer() {
    control::testing::Reply r;
    r.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
    return r;
  }
  static void Arm(control::testing::Reply& r, const std::string& state) {
    r.answer.mutable_settings()->set_state(state);
  }
  // A bundle of the strict rule (or one naming a policy that does not
  // exist) and a published list.
  static void Bundle(control::testing::Reply& r, const std::string& revision, bool broken) {
    v1::Config* c = r.answer.mutable_config();
    c->set_revision(revision);
    auto add = [&](const std::string& path, const std::string& content) {
      v1::File* f = c->add_files();
      f->set_path(path);
      f->set_content(content);
    };
    add("parsers/fail.yaml",
        "parser: fail\nlog: ssh\nprefilter: 'fail from'\n"
        "regex: '^(?P<time>\\S+) fail from (?P<ip>\\S+)$'\ntime_field: time\n"
        "time_format: rfc3339\n");
    add("policies/short.yaml", "policy: short\ndurations: [1h]\nports: all\n");
    add("rules/ssh.yaml", std::string("rule: ssh\nparsers: [fail]\nthreshold: 3/10m\nban: ") +
                              (broken ? "missing" : "short") + "\nreport: none\n");
    add("lists/spam.set", feed::testing::ListFileText({"198.51.100.0/28"}));
  }

  // Enrols with the controller, runs the agent until it logs the message,
  // then stops it.
  void RunUntil(control::testing::StandInController& controller, const std::string& message) {
    EnrolWith(controller);
    auto a = StartOk();
    ASSERT_TRUE(a);
    std::jthread serve([&](std::stop_token stop) { a->Serve(stop); });
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          (void)a->link_wake().TryPush('s');
          return !logs_->WithMessage(message).empty();
        },
        testutil::kPatience))
        << Said();
  }

  // Three failures of an attacker: banned by the kernel?
  bool BansAtThree(Agent& a, const std::string& ip) {
    PassUntilRestored(a);
    Lines(a, {ip, ip, ip});
    return kernel_.Holds("banned4", ip);
  }
};

TEST_F(LinkRestartTest, ARefusedBundleLeavesTheOneInForceForTheNextStart) {
  control::testing::StandInController controller(dir_.path());
  ASSERT_TRUE(controller.Start());
  controller.HoldStream();
  control::testing::Reply g1 = Answer();
  Arm(g1, "on");
  Bundle(g1, "g1", false);
  control::testing::Reply g2 = Answer();
  Bundle(g2, "g2", true);
  controller.Script({g1, g2});
  RunUntil(controller, "the received configuration was refused — keeping the previous one");

  // Restarted: g1's rule and list are in force, and g1 is the revision told
  // by its first sync, which may go while the test's own passes run (the
  // link's requests are run by any pass) or only once the loop serves.
  logs_ = std::make_shared<log::MemoryHandler>();
  const size_t before = controller.Syncs().size();
  auto a = StartOk();
  ASSERT_TRUE(a);
  EXPECT_EQ(Find("the configuration received from the controller no longer loads — set aside, "
                 "running the local files until a fresh one arrives"),
            nullptr);
  EXPECT_TRUE(BansAtThree(*a, "192.0.2.66"));
  ASSERT_NE(a->feeds(), nullptr);
  a->feeds()->Wait();
  const std::vector<feed::Stat> lists = a->feeds()->Stats(nullptr);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].name, "spam");
  std::jthread serve([&](std::stop_token stop) { a->Serve(stop); });
  ASSERT_TRUE(controller.WaitSyncs(before + 1));
  EXPECT_EQ(controller.Syncs()[before].config_revision(), "g1");
}

TEST_F(LinkRestartTest, AStateTheAgentCannotUseIsNeverStored) {
  WriteSshRule();  // the strict rule, from the local files
  for (const std::string bad : {"bogus", ""}) {
    SCOPED_TRACE(bad);
    std::filesystem::remove_all(dir_.File("state"));
    logs_ = std::make_shared<log::MemoryHandler>();
    {
      control::testing::StandInController controller(dir_.path());
      ASSERT_TRUE(controller.Start());
      controller.HoldStream();
      control::testing::Reply armed = Answer();
      Arm(armed, "on");
      control::testing::Reply broken = Answer();
      Arm(broken, bad);
      controller.Script({armed, broken});
      RunUntil(controller, "the controller's settings were refused — keeping the last ones taken");
      EXPECT_EQ(Attr(Find("the controller's settings were refused — keeping the last ones taken"),
                     "err"),
                "state \"" + bad + "\" is not one this agent knows (on, test, detect-only)");
    }
    // Restarted with the controller gone: the last state taken holds, and
    // the rules ban.
    auto a = StartOk();
    ASSERT_TRUE(a);
    EXPECT_EQ(Attr(Find("state taken from the controller — enrolled, it decides this machine's "
                        "state"),
                   "state"),
              "on");
    EXPECT_TRUE(BansAtThree(*a, "192.0.2.67"));
  }
}

TEST_F(LinkTest, AnEnrolledAgentTakesTheOrdersOfItsController) {
  control::testing::StandInController controller(dir_.path());
  ASSERT_TRUE(controller.Start());
  controller.HoldStream();
  control::testing::Reply first;
  first.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
  v1::Order* order = first.answer.add_orders();
  order->set_id(7);
  order->set_value("192.0.2.77");
  order->set_seconds(3600);
  order->set_by("erin");
  order->set_reason("seen on web2");
  controller.Script({first});
  EnrolWith(controller);
  auto a = StartOk();
  ASSERT_TRUE(a);
  EXPECT_EQ(Attr(Find("enrolled: talking to the controller"), "controller"), controller.url());
  const int64_t ordered_at = clock_.NowUnixSeconds();
  std::jthread serve([&](std::stop_token stop) { a->Serve(stop); });

  // The order's cursor is saved once the ban is done and the answer applied.
  // It is written in the loop's open batch, which the loop commits once a
  // second has passed on its clock since the ban's own commit: the clock
  // moves on once the ban is done, so that the ban's end counts from
  // ordered_at.
  uint64_t cursor = 0;
  (void)testutil::Eventually(
      [&] {
        if (!logs_->WithMessage("ban ordered by the operator").empty()) clock_.Advance(kSec / 10);
        auto view = store::Store::OpenReadOnly(StatePath());
        if (!view.has_value()) return false;
        if (auto e = view->Enrolment()) cursor = e->order_cursor;
        return cursor == 7;
      },
      testutil::kPatience);
  ASSERT_EQ(cursor, 7u) << Said();
  serve.request_stop();
  serve.join();

  ASSERT_TRUE(controller.WaitSyncs(1));
  EXPECT_EQ(controller.Syncs()[0].hostname(), "web1");
  const log::Record* said = Find("ban ordered by the operator");
  const std::string until = timefmt::FormatRFC3339(ordered_at + 3600);
  EXPECT_EQ(Attr(said, "result"), "banned until " + until);
  EXPECT_EQ(Attr(said, "by"), "erin");
  auto rows = a->store().SanctionsForValue("192.0.2.77/32");
  ASSERT_TRUE(rows.has_value() && rows->size() == 1);
  EXPECT_EQ((*rows)[0].origin, "manual");
  EXPECT_TRUE(kernel_.Holds("banned4", "192.0.2.77"));
  EXPECT_EQ(Find("controller link stopped — running on the last configuration received"), nullptr)
      << "a stopping agent says nothing of its link";
}

}  // namespace
}  // namespace korvantile::agent
