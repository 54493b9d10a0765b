// What the kernel loses of the agent's table, end to end: the built agent
// in a network namespace of its own with the real nft. Only the agent's
// ban sets are its bans: a published list its controller withdraws takes
// its own sets with it, and that is no loss to repair.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "internal/control/controller_testing.h"
#include "internal/feed/list_testing.h"
#include "internal/store/store.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/occurrences.h"

// In a namespace of their own: the agent's tests are built as unity
// batches, whose other files have helpers of these names.
namespace korvantile::agentmain::kernel_losses {
namespace {

using namespace std::chrono_literals;

// A sync's answer carrying a bundle: the banning rule of the harness's
// tree, and the published list when `list`; the next sync a second later.
control::testing::Reply Bundle(const std::string& revision, bool list) {
  control::testing::Reply r;
  r.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
  r.answer.mutable_settings()->set_state("on");
  r.answer.mutable_settings()->set_sync_seconds(1);
  v1::Config* c = r.answer.mutable_config();
  c->set_revision(revision);
  auto add = [&](const std::string& path, const std::string& content) {
    v1::File* f = c->add_files();
    f->set_path(path);
    f->set_content(content);
  };
  add("parsers/refused.yaml",
      "parser: refused\nlog: ssh\nprefilter: 'Failed '\n"
      "regex: 'Failed password for (?P<user>\\S+) from (?P<ip>[0-9A-Fa-f:.]+)'\n");
  add("policies/hour.yaml", "policy: hour\ndurations: [1h]\nports: service\n");
  add("rules/refused.yaml",
      "rule: refused\nparsers: [refused]\nthreshold: 3/1m\nban: hour\nreport: none\n");
  if (list) add("lists/spam.set", feed::testing::ListFileText({"198.51.100.0/28", "203.0.113.7"}));
  return r;
}

std::string Nft(testutil::AgentHarness& h, const std::string& command) {
  auto out = h.Namespace().Run({"sh", "-c", "nft " + command});
  if (!out) return out.error().message();
  return out->exit.Ok() ? "" : out->out + out->err;
}

// The list's sets go with it; the watch's checks after that find nothing
// of the agent's lost: no mend, no refill. A stray put in by hand is
// removed once two audits found it, so the checks did run: over the table
// with the list before the withdrawal, and without it after.
TEST(AgentKernelLossesTest, AWithdrawnListIsNoLossOfTheAgents) {
  KORVANTILE_AGENT_HARNESS(h);
  h.Write("controller/.keep", "");
  control::testing::StandInController controller(h.Path("controller"));
  controller.HoldStream();
  controller.Script({Bundle("r1", true)});
  bool started = false;
  ASSERT_TRUE(h.InNamespace([&] { started = controller.Start(); }));
  ASSERT_TRUE(started);
  h.WriteBanningTree("mode: enrolled\ncontroller: " + controller.url() + "\n");
  h.Write("state/.keep", "");
  {
    auto s = store::Store::Open(h.StatePath());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(s->SaveEnrolment("web1", "cred-1", controller.pin(), "3.1", now));
  }
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("feed applied", 120s).has_value()) << h.Stderr();
  auto stray_removed = [&](const std::string& stray, size_t times) {
    EXPECT_EQ(Nft(h, "add element inet korvantile banned4 { " + stray + " timeout 1h }"), "");
    return testutil::Eventually(
        [&] {
          return testutil::Occurrences(h.Stderr(), "the kernel held ban elements the record does "
                                                   "not hold in force — removed") >= times;
        },
        180s);
  };
  ASSERT_TRUE(stray_removed("192.0.2.200", 1)) << h.Stderr();

  controller.Script({Bundle("r2", false)});
  ASSERT_TRUE(h.WaitForLine("feed dropped", 120s).has_value()) << h.Stderr();
  EXPECT_NE(Nft(h, "list set inet korvantile feed4_spam"), "") << "the list's set stays";
  EXPECT_TRUE(stray_removed("192.0.2.201", 2)) << h.Stderr();
  const std::string said = h.Stderr();
  EXPECT_EQ(testutil::Occurrences(said, "the kernel lost"), 0u) << said;
  EXPECT_EQ(testutil::Occurrences(said, "mended"), 0u) << said;
  EXPECT_EQ(h.Stop(SIGTERM, 60s), 0) << h.Stderr();
  EXPECT_EQ(testutil::Occurrences(h.Stderr(), "ERROR"), 0u) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::agentmain::kernel_losses
