// The agent run as a service, end to end: the built program in a network
// namespace of its own with the real nft, on a temporary tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/control/controller_testing.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/agent_harness.h"

namespace korvantile::agentmain {
namespace {

using namespace std::chrono_literals;

// Drives the built agent through whole runs: a test writes a configuration, and sometimes a state
// file, into the harness tree, starts the agent and waits for a line on its standard error. Only
// then does it compare what the agent left in the kernel table and the state file, so the waits
// set the order of the steps. A state file is prepared before the start, and the checks made after
// a stop show what outlives the process. The helpers below build the trees, store a ban, append
// log lines and read one sanction back.
constexpr const char* kStopLine =
    "agent stopping — enforcement stays with the kernel, the hits are on disk";

// `extra` goes after the log list, so it must be whole top-level YAML lines, each with its line
// end. No parser, policy or rule is written: a ban in a test on this tree comes from the state
// file or from the controller.
void WriteLocalTree(const testutil::AgentHarness& h, std::string_view extra = "") {
  h.Write("conf/agent.yaml",
          "logs:\n  - path: " + h.Path("logs/auth.log") + "\n    log: ssh\n" + std::string(extra));
  h.Write("logs/auth.log", "");
}

// Stores one active ban of an hour in a new state file.
void StoreBan(const testutil::AgentHarness& h, std::string_view value) {
  // Only there so that the state directory exists when the store is opened in it.
  h.Write("state/.keep", "");
  auto s = store::Store::Open(h.StatePath());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  store::Sanction ban;
  ban.value = *store::ParseValue(value);
  ban.origin = "ssh-auth";
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Begun a minute ago and ending an hour from now, the ban is in force for the whole test.
  ban.start = now - 60s;
  ban.end = now + 3600s;
  ban.enforced = true;
  ASSERT_TRUE(s->AddSanction(ban).has_value());
}

TEST(AgentServiceTest, RestoresBansAndStopsCleanlyWithTheKernelKeepingThem) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteLocalTree(h);
  StoreBan(h, "198.51.100.7");

  // The second run starts over the table and the state file that the first one left. The runs end
  // by different signals, so both stop signals are covered.
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(h.Start().has_value());
    auto restored = h.WaitForLine("enforcement restored");
    ASSERT_TRUE(restored.has_value()) << "run " << run << "\n" << h.Stderr();
    // The spaces on both sides make the count exact: bans=10 would not match.
    EXPECT_NE(restored->find(" bans=1 "), std::string::npos) << *restored;
    EXPECT_NE(h.Table().find("198.51.100.7"), std::string::npos) << h.Table();
    EXPECT_EQ(h.Stop(run == 1 ? SIGTERM : SIGINT), 0) << h.Stderr();
    const std::string err = h.Stderr();
    EXPECT_NE(err.find(kStopLine), std::string::npos) << err;
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    EXPECT_NE(h.Table().find("198.51.100.7"), std::string::npos) << "the kernel keeps the ban";
  }
  auto state = h.State();
  ASSERT_TRUE(state.has_value()) << state.error().message();
  auto rows = state->SanctionsForValue("198.51.100.7/32");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u) << "a restart restores, it does not ban again";
}

TEST(AgentServiceTest, StartsEnrolledAndIgnoresHangUp) {
  KORVANTILE_AGENT_HARNESS(h);
  // No enrolment is stored and no controller is started: the test needs no answer from one, only
  // that the agent starts and restores without it.
  WriteLocalTree(h, "mode: enrolled\ncontroller: https://controller.example\n");
  ASSERT_TRUE(h.Start().has_value());
  auto first = h.WaitForLine("INFO  korvantile-agent ");
  ASSERT_TRUE(first.has_value()) << h.Stderr();
  EXPECT_NE(first->find(" state=" + h.StatePath()), std::string::npos) << *first;
  EXPECT_TRUE(h.WaitForLine("enrolled: talking to the controller").has_value()) << h.Stderr();
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  h.Signal(SIGHUP);
  // That nothing happens cannot be waited for, so the agent gets a fixed time in which a hang-up
  // would have ended it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(h.Running()) << "hang-up must not stop the agent\n" << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_NE(h.Stderr().find(kStopLine), std::string::npos);
}

TEST(AgentServiceTest, AnEnrolledAgentBansWhatItsControllerOrders) {
  KORVANTILE_AGENT_HARNESS(h);
  h.Write("controller/.keep", "");
  control::testing::StandInController controller(h.Path("controller"));
  controller.HoldStream();
  control::testing::Reply first;
  first.answer.mutable_verdict()->set_status(v1::Verdict::STATUS_OK);
  v1::Order* order = first.answer.add_orders();
  // The same number is expected as the order cursor in the state file at the end, which shows that
  // the order was recorded as taken.
  order->set_id(3);
  order->set_value("192.0.2.77");
  order->set_seconds(3600);
  order->set_by("erin");
  controller.Script({first});
  bool started = false;
  // The controller must listen inside the agent's network namespace to be reachable from there.
  // Its own result comes out through `started`, apart from whether the namespace could be entered.
  ASSERT_TRUE(h.InNamespace([&] { started = controller.Start(); }));
  ASSERT_TRUE(started);
  WriteLocalTree(h, "mode: enrolled\ncontroller: " + controller.url() + "\n");
  h.Write("state/.keep", "");
  {
    // The enrolment, with the running controller's pin, is saved before the agent starts; the
    // block closes this store first, so the agent opens a file nobody else holds.
    auto s = store::Store::Open(h.StatePath());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(s->SaveEnrolment("web1", "cred-1", controller.pin(), "3.1", now));
  }
  ASSERT_TRUE(h.Start().has_value());
  auto said = h.WaitForLine("ban ordered by the operator");
  ASSERT_TRUE(said.has_value()) << h.Stderr();
  EXPECT_NE(said->find("banned until "), std::string::npos) << *said;
  EXPECT_TRUE(testutil::Eventually([&] {
    return h.Table().find("192.0.2.77") != std::string::npos;
  })) << h.Table();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  auto state = h.State();
  ASSERT_TRUE(state.has_value()) << state.error().message();
  auto rows = state->SanctionsForValue("192.0.2.77/32");
  ASSERT_TRUE(rows.has_value() && rows->size() == 1);
  // An order from the controller is stored under this origin, not under the name of whoever gave
  // it.
  EXPECT_EQ((*rows)[0].origin, "manual");
  auto enrolment = state->Enrolment();
  ASSERT_TRUE(enrolment.has_value());
  EXPECT_EQ(enrolment->order_cursor, 3u);
}

TEST(AgentServiceTest, TheProfilerListensOnlyOnLoopback) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteLocalTree(h, "state: detect-only\n");
  // Loopback is down in a new network namespace, and its addresses cannot be bound until it is up.
  ASSERT_TRUE(h.Namespace().Run({"ip", "link", "set", "lo", "up"}).has_value());
  struct Case {
    const char* addr;
    const char* line;
  };
  // The last case is refused although the name usually means loopback: the address must be
  // numeric. A refusal is only a warning, so the agent still runs and stops with status 0 there.
  const Case cases[] = {
      {"127.0.0.1:6060", "INFO  profiler listening addr=127.0.0.1:6060"},
      {"[::1]:6061", "INFO  profiler listening addr=[::1]:6061"},
      {"localhost:6060",
       "WARN  KORVANTILE_PPROF must be a loopback address and port, e.g. 127.0.0.1:6060 — "
       "profiler not started addr=localhost:6060"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(h.Start({std::string("KORVANTILE_PPROF=") + c.addr}).has_value());
    EXPECT_TRUE(h.WaitForLine(c.line).has_value()) << c.addr << "\n" << h.Stderr();
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  }
}

TEST(AgentServiceTest, DetectOnlyTouchesNoNftables) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteLocalTree(h, "state: detect-only\n");
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("memory ceiling").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_NE(h.Stderr().find(kStopLine), std::string::npos);
  EXPECT_EQ(h.Table(), "");
}

// Lines of one address differ by their port: the evidence keeps a line once.
void AppendRefusals(const testutil::AgentHarness& h, std::string_view ip, int n) {
  // Static, so the numbers run on from call to call: if one call writes ports 40000 and 40001, the
  // next begins at 40002, and two calls for one address never write the same line.
  static int port = 40000;
  std::string lines;
  for (int i = 0; i < n; ++i) {
    lines += "Dec 16 05:00:00 web sshd[7]: Failed password for alice from " + std::string(ip) +
             " port " + std::to_string(port++) + " ssh2\n";
  }
  h.Append("logs/auth.log", lines);
}

// The one sanction of value in the state file, with its evidence.
struct Stored {
  store::Sanction sanction;
  std::vector<store::EvidenceLine> evidence;
};
std::optional<Stored> OnlySanction(const testutil::AgentHarness& h, std::string_view value) {
  auto state = h.State();
  if (!state) return std::nullopt;
  auto rows = state->SanctionsForValue(value);
  if (!rows || rows->size() != 1) return std::nullopt;
  auto evidence = state->EvidenceFor(rows->front().id);
  if (!evidence) return std::nullopt;
  return Stored{rows->front(), *evidence};
}

TEST(AgentServiceTest, FollowedLinesBanInTheKernelWithTheirEvidenceAndARestartKeepsOneBan) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  AppendRefusals(h, "198.51.100.7", 2);
  AppendRefusals(h, "203.0.113.9", 1);
  AppendRefusals(h, "198.51.100.7", 1);
  auto banned = h.WaitForLine(" refused ban 198.51.100.7:22 60m threshold=3/1m");
  ASSERT_TRUE(banned.has_value()) << h.Stderr();
  // The decision is logged when it is made; the batch reaches the state file
  // and then the kernel at the pass's commit.
  ASSERT_TRUE(testutil::Eventually([&] {
    return h.Table().find("198.51.100.7 . 22") != std::string::npos;
  })) << h.Table();
  EXPECT_EQ(h.Table().find("203.0.113.9"), std::string::npos) << "one line is no ban";

  auto stored = OnlySanction(h, "198.51.100.7/32");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->sanction.enforced);
  EXPECT_EQ(stored->sanction.origin, "refused");
  EXPECT_EQ(stored->sanction.ports, std::vector<uint16_t>{22});
  // All three lines that led to the ban are kept, since each has a port of its own.
  ASSERT_EQ(stored->evidence.size(), 3u);
  EXPECT_NE(stored->evidence[0].raw.find("from 198.51.100.7 port"), std::string::npos);

  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_NE(h.Table().find("198.51.100.7 . 22"), std::string::npos) << "the kernel keeps the ban";
  ASSERT_TRUE(h.Start().has_value());
  auto restored = h.WaitForLine("enforcement restored");
  ASSERT_TRUE(restored.has_value()) << h.Stderr();
  EXPECT_NE(restored->find(" bans=1 "), std::string::npos) << *restored;
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_TRUE(OnlySanction(h, "198.51.100.7/32").has_value()) << "no second sanction";
}

TEST(AgentServiceTest, DetectOnlyRecordsWhatItWouldBanAndLeavesTheKernelAlone) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree("state: detect-only\n");
  ASSERT_TRUE(h.Start().has_value());
  // Detect-only logs nothing once its inputs follow: lines written before
  // would be passed over, so refusals go on until the record is logged.
  const bool detected = testutil::Eventually(
      [&] {
        // One line a try, so the record can come at the third followed line at the earliest. The
        // wait of up to 300ms paces the tries, which is why no pause is asked for between them.
        AppendRefusals(h, "198.51.100.7", 1);
        return h.WaitForLine(" refused detect 198.51.100.7:22 60m", 300ms).has_value();
      },
      testutil::kPatience, 0ms);
  ASSERT_TRUE(detected) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  EXPECT_EQ(h.Table(), "");
  auto stored = OnlySanction(h, "198.51.100.7/32");
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->sanction.enforced);
  // At least three, not exactly three: further lines may be appended before the record shows in
  // the log.
  EXPECT_GE(stored->evidence.size(), 3u);
}

TEST(AgentServiceTest, ARefusedStartIsOneLineAndStatusOne) {
  KORVANTILE_AGENT_HARNESS(h);
  h.Write("conf/agent.yaml", "logs: [\n");
  // Starting succeeds even with this broken YAML, because it only launches the program; the
  // refusal shows in the exit status, with no signal sent.
  ASSERT_TRUE(h.Start().has_value());
  EXPECT_EQ(h.Wait(), 1);
  const std::string want =
      "korvantile-agent: agent: configuration refused:\n" + h.Path("conf/agent.yaml") + ":";
  EXPECT_NE(h.Stderr().find(want), std::string::npos) << h.Stderr();
  // The configuration is refused before the agent is running, so the line of an orderly stop must
  // not appear.
  EXPECT_EQ(h.Stderr().find(kStopLine), std::string::npos);
}

}  // namespace
}  // namespace korvantile::agentmain
