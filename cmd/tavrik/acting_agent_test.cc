// The acting verbs end to end: the built tool asks the built agent, which
// runs as a service in a network namespace of its own with the real nft,
// and the kernel, the configuration and the tool's output show the answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>

#include "cmd/tavrik/tool_test_support.h"
#include "internal/http/test_server.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"
#include "internal/tlsutil/fingerprint.h"
#include "korvantile/v1/agent.pb.h"

namespace korvantile::tavrik {
namespace {

using namespace std::chrono_literals;

Ran Tool(const testutil::AgentHarness& h, std::vector<std::string> args, RunOptions options = {}) {
  args.insert(args.begin(), {"-state", h.StatePath()});
  return RunProgram(TAVRIK_BINARY, args, options);
}

TEST(ActingOnTheAgent, UnbanLiftsTheKernelElementAndExemptWritesTheAgentsFile) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  std::string lines;
  for (int port = 40001; port <= 40003; ++port) {
    lines += "Dec 16 05:00:00 web sshd[7]: Failed password for alice from 198.51.100.7 port " +
             std::to_string(port) + " ssh2\n";
  }
  h.Append("logs/auth.log", lines);
  const auto banned = [&] { return h.Table().find("198.51.100.7 . 22") != std::string::npos; };
  ASSERT_TRUE(testutil::Eventually(banned)) << h.Stderr() << h.Table();

  Ran unban = Tool(h, {"unban", "198.51.100.7"});
  EXPECT_EQ(unban.status, 0) << unban.err;
  EXPECT_EQ(unban.out.rfind("198.51.100.7\tunbanned, was until ", 0), 0u) << unban.out;
  EXPECT_TRUE(testutil::Eventually([&] { return !banned(); })) << h.Table();

  Ran again = Tool(h, {"unban", "198.51.100.7"});
  EXPECT_EQ(again.out, "198.51.100.7\twas not banned\n") << again.err;

  Ran exempt = Tool(h, {"exempt", "203.0.113.9", "-note", "the office"});
  EXPECT_EQ(exempt.status, 0) << exempt.err;
  EXPECT_EQ(exempt.out, "203.0.113.9\texempted, permanently, in exemptions-cli.yaml\n");
  const std::string file = testutil::TempDir::Read(h.Path("conf/exemptions-cli.yaml"));
  EXPECT_NE(file.find("- ip: 203.0.113.9\n"), std::string::npos) << file;
  EXPECT_NE(file.find("  note: \"the office\"\n"), std::string::npos) << file;

  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

TEST(ActingOnTheAgent, WithNoAgentRunningTheToolAnswersWithinItsDeadline) {
  KORVANTILE_AGENT_HARNESS(h);
  h.WriteBanningTree();
  // A run makes the state file; then nothing answers.
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();

  const auto began = std::chrono::steady_clock::now();
  Ran ran = Tool(h, {"unban", "198.51.100.7"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "198.51.100.7\tasked; no agent answered — it will be done when one starts\n");
  EXPECT_LT(took, 15s);

  // The agent that starts next answers what was asked.
  ASSERT_TRUE(h.Start().has_value());
  EXPECT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  auto state = h.State();
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(testutil::Eventually([&] {
    auto pending = h.State()->PendingCommands();
    return pending && pending->empty();
  })) << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

// The agent reads agent.yaml only when it starts, so it starts already
// naming the stand-in controller; the tool then finds the controller named
// and asks without a restart. The controller takes one join token alone.
TEST(ActingOnTheAgent, EnrolAsksTheAgentAndLeaveForgetsTheCredential) {
  KORVANTILE_AGENT_HARNESS(h);
  testutil::TempDir certs;
  auto cert = http::testing::MakeTestCert(certs.path());
  ASSERT_TRUE(cert.has_value()) << cert.error().message();
  const std::string pin = tlsutil::FingerprintDER(cert->der);
  const std::string good = "s3cret-good@" + pin;
  http::testing::TestServer controller(&*cert);
  controller.server().Post("/v1/agent/enrol",
                           [&](const httplib::Request& req, httplib::Response& res) {
                             v1::EnrolRequest asked;
                             v1::EnrolResponse answer;
                             if (asked.ParseFromString(req.body) && asked.join_token() == good) {
                               answer.set_credential("cred-of-web1");
                               answer.set_controller_version("3.1");
                             } else {
                               res.status = 401;
                             }
                             res.set_content(answer.SerializeAsString(), "application/x-protobuf");
                           });
  bool started = false;
  ASSERT_TRUE(h.InNamespace([&] { started = controller.Start(); }));
  ASSERT_TRUE(started);
  h.WriteBanningTree("mode: enrolled\ncontroller: " + controller.url() + "\nstate: on\n");
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  // systemctl here would be the host's: a stand-in that fails stands first.
  h.Write("bin/systemctl", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(::chmod(h.Path("bin/systemctl").c_str(), 0755), 0);
  RunOptions options;
  options.env = {"PATH=" + h.Path("bin") + ":/usr/bin:/bin"};

  const std::string named = "agent.yaml\talready names " + controller.url() + "\n";
  // The join tokens on standard input, as the tool reads them.
  options.input = "s3cret-bad@" + pin + "\n";
  Ran refused =
      Tool(h, {"enrol", "-config", h.ConfigDir(), "-controller", controller.url()}, options);
  EXPECT_EQ(refused.status, 1) << refused.err;
  // The enrolled agent handed its state line over when it started: the
  // tool finds nothing left to comment out.
  EXPECT_EQ(refused.out, named + "controller\tenrolment failed: enrolment refused (401)\n");
  const std::string yaml = testutil::TempDir::Read(h.Path("conf/agent.yaml"));
  EXPECT_NE(yaml.find("mode: enrolled\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# state: on"), std::string::npos) << yaml;

  options.input = good + "\n";
  Ran enrolled = Tool(h, {"enrol", "-config", h.ConfigDir()}, options);
  EXPECT_EQ(enrolled.status, 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "controller\tenrolled with " + controller.url() +
                              " (controller 3.1), pinned to its certificate " + pin.substr(0, 12) +
                              "…\n");
  auto enrolment = h.State()->Enrolment();
  ASSERT_TRUE(enrolment.has_value());
  EXPECT_EQ(enrolment->credential, "cred-of-web1");

  Ran left = Tool(h, {"leave", "-config", h.ConfigDir()}, options);
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.out.rfind("agent.yaml\tmode: local, state: detect-only — as the controller last "
                           "set them\n",
                           0),
            0u)
      << left.out;
  EXPECT_NE(left.err.find("tavrik: could not restart the agent"), std::string::npos) << left.err;
  enrolment = h.State()->Enrolment();
  ASSERT_TRUE(enrolment.has_value());
  EXPECT_EQ(enrolment->credential, "");
  EXPECT_EQ(enrolment->fingerprint, "");
  const std::string local = testutil::TempDir::Read(h.Path("conf/agent.yaml"));
  EXPECT_NE(local.find("\nmode: local\n"), std::string::npos) << local;
  EXPECT_NE(local.find("\nstate: detect-only\n"), std::string::npos) << local;
  EXPECT_NE(local.find("\n# controller: " + controller.url() + "   # left;"), std::string::npos)
      << local;

  // Neither the join tokens nor the credential were shown or logged.
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
  for (const std::string& seen :
       {refused.out, refused.err, enrolled.out, enrolled.err, left.out, left.err, h.Stderr()}) {
    EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("cred-of-web1"), std::string::npos) << seen;
  }
}

// An operator's lift is final: no replay, queued command or restore bans
// a lifted address again, and a failed enrolment leaves agent.yaml and the
// enforcement as they were. The kernel and the state file show it.

// Three failed logins of addr a minute ago, as sshd writes them to syslog
// (the harness runs everything in UTC): enough for the tree's rule.
std::string Attack(const std::string& addr) {
  const std::time_t at = std::time(nullptr) - 60;
  std::tm utc{};
  ::gmtime_r(&at, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &utc);
  std::string lines;
  for (int port = 40001; port <= 40003; ++port) {
    lines += std::string(stamp) + " web sshd[7]: Failed password for root from " + addr +
             " port " + std::to_string(port) + " ssh2\n";
  }
  return lines;
}

// The harness's banning tree, with a parser that reads the lines' own time
// (a replay judges dated lines only) and a policy whose second rung shows
// a ban lengthened by a repeated trigger.
void WriteDatedTree(const testutil::AgentHarness& h, std::string_view agent_extra = "") {
  h.WriteBanningTree(agent_extra);
  h.Write("conf/parsers/refused.yaml",
          "parser: refused\nlog: ssh\nprefilter: 'Failed '\n"
          "regex: '^(?P<time>[A-Z][a-z]{2} {1,2}\\d{1,2} \\d\\d:\\d\\d:\\d\\d) \\S+ "
          "sshd\\[\\d+\\]: Failed password for (?P<user>\\S+) from (?P<ip>[0-9A-Fa-f:.]+) port "
          "\\d+ ssh2$'\ntime_field: time\ntime_format: syslog\n");
  h.Write("conf/policies/hour.yaml", "policy: hour\ndurations: [1h, 30d]\nports: service\n");
}

bool InKernel(const testutil::AgentHarness& h, const std::string& addr) {
  return h.Table().find(addr + " . 22") != std::string::npos;
}

// Every sanction of addr in the state file.
std::vector<store::Sanction> SanctionsOf(const testutil::AgentHarness& h, const std::string& addr) {
  auto st = h.State();
  if (!st) return {};
  auto value = store::ParseValue(addr);
  if (!value) return {};
  auto rows = st->SanctionsForValue(value->ToString());
  return rows ? *rows : std::vector<store::Sanction>{};
}

bool NothingPending(const testutil::AgentHarness& h) {
  auto st = h.State();
  if (!st) return false;
  auto pending = st->PendingCommands();
  return pending && pending->empty();
}

// Bans each address through the running agent and waits for the kernel.
void BanAll(testutil::AgentHarness& h, const std::vector<std::string>& addrs) {
  for (const std::string& a : addrs) h.Append("logs/auth.log", Attack(a));
  for (const std::string& a : addrs) {
    ASSERT_TRUE(testutil::Eventually([&] { return InKernel(h, a); }, 30s))
        << a << "\n" << h.Stderr() << h.Table();
  }
}

// Starts the agent on its tree and bans each address through it.
void StartAndBan(testutil::AgentHarness& h, const std::vector<std::string>& addrs) {
  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  BanAll(h, addrs);
}

constexpr const char* kPendingLine = "asked; no agent answered — it will be done when one starts\n";

TEST(LiftIsFinal, AReplayDecidesOnlyWhatNoEarlierJudgmentDid) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteDatedTree(h);
  const std::vector<std::string> addrs = {"198.51.100.21", "198.51.100.23", "198.51.100.45"};
  StartAndBan(h, addrs);
  ASSERT_FALSE(HasFatalFailure());

  Ran unban = Tool(h, {"unban", "198.51.100.23"});
  EXPECT_EQ(unban.out.rfind("198.51.100.23\tunbanned, was until ", 0), 0u) << unban.out;
  EXPECT_TRUE(testutil::Eventually([&] { return !InKernel(h, "198.51.100.23"); })) << h.Table();
  std::map<std::string, int64_t> ends;
  for (const std::string& a : {addrs[0], addrs[2]}) {
    const std::vector<store::Sanction> rows = SanctionsOf(h, a);
    ASSERT_EQ(rows.size(), 1u) << a;
    ends[a] = store::UnixSeconds(rows[0].end);
  }
  // A second apart at least, so that an extension would show in the ends.
  std::this_thread::sleep_for(1100ms);

  Ran replay = Tool(h, {"replay", "-last", "1h"});
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(replay.out.rfind("the last 1h0m0s\tread ", 0), 0u) << replay.out;
  EXPECT_NE(replay.out.find(" lines, acted on 0, "), std::string::npos) << replay.out;

  const std::vector<store::Sanction> lifted = SanctionsOf(h, "198.51.100.23");
  ASSERT_EQ(lifted.size(), 1u);
  EXPECT_EQ(lifted[0].lifted_by, "root");
  EXPECT_FALSE(InKernel(h, "198.51.100.23")) << h.Table();
  for (const auto& [a, end] : ends) {
    const std::vector<store::Sanction> rows = SanctionsOf(h, a);
    ASSERT_EQ(rows.size(), 1u) << a;
    EXPECT_EQ(store::UnixSeconds(rows[0].end), end) << a;
    EXPECT_TRUE(InKernel(h, a)) << a;
  }
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

// Asked in this order with the agent stopped: a replay whose asker gave
// up, then an unban. The next start carries out both, and the replay is
// judged with the lift that came after it.
TEST(LiftIsFinal, AnAbandonedReplayDoesNotUndoALaterUnban) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteDatedTree(h);
  StartAndBan(h, {"198.51.100.7"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();

  // The tool says soon that it waits for a start, as the other verbs do,
  // not after the ten minutes it gives a running agent.
  const auto began = std::chrono::steady_clock::now();
  Ran replay = Tool(h, {"replay", "-last", "10m"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(replay.out, std::string("the last 10m0s\t") + kPendingLine);
  Ran unban = Tool(h, {"unban", "198.51.100.7"});
  EXPECT_EQ(unban.out, std::string("198.51.100.7\t") + kPendingLine);

  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("replay finished").has_value()) << h.Stderr();
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  EXPECT_TRUE(testutil::Eventually([&] { return NothingPending(h); })) << h.Stderr();
  const std::vector<store::Sanction> rows = SanctionsOf(h, "198.51.100.7");
  ASSERT_EQ(rows.size(), 1u) << h.Stderr();
  EXPECT_EQ(rows[0].lifted_by, "root");
  EXPECT_FALSE(InKernel(h, "198.51.100.7")) << h.Table();
  EXPECT_NE(h.WaitForLine("replay finished")->find("acted on 0,"), std::string::npos)
      << h.Stderr();
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

// An unban asked while the agent is stopped: the start lifts it before the
// restore reads the bans, and the kernel does not hold it then or after.
TEST(LiftIsFinal, AnUnbanQueuedWhileStoppedLeavesTheKernel) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteDatedTree(h);
  StartAndBan(h, {"198.51.100.62", "198.51.100.63"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();

  Ran unban = Tool(h, {"unban", "198.51.100.62"});
  EXPECT_EQ(unban.out, std::string("198.51.100.62\t") + kPendingLine);

  ASSERT_TRUE(h.Start().has_value());
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  ASSERT_TRUE(testutil::Eventually([&] { return NothingPending(h); })) << h.Stderr();
  EXPECT_TRUE(testutil::Eventually([&] { return InKernel(h, "198.51.100.63"); })) << h.Table();
  EXPECT_FALSE(InKernel(h, "198.51.100.62")) << h.Table();
  // It stays out: a ban made after the restore ended and the lift was
  // answered shows that passes have run since.
  BanAll(h, {"198.51.100.64"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_FALSE(InKernel(h, "198.51.100.62")) << h.Table();
  const std::vector<store::Sanction> rows = SanctionsOf(h, "198.51.100.62");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].lifted_by, "root");
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

// enrol against a port where no controller answers: the agent is restarted
// enrolled, fails, and the tool puts agent.yaml back byte for byte and
// restarts it again. The stand-in systemctl marks each restart, which the
// test carries out on the harness's agent.
TEST(LiftIsFinal, AFailedEnrolmentChangesNothing) {
  KORVANTILE_AGENT_HARNESS(h);
  WriteDatedTree(h, "# the operator's own\nstate: on   # enforce\n");
  const std::string before = testutil::TempDir::Read(h.Path("conf/agent.yaml"));
  StartAndBan(h, {"198.51.100.81"});
  ASSERT_FALSE(HasFatalFailure());

  const std::string marks = h.Path("restarts");
  h.Write("bin/systemctl", "#!/bin/sh\necho \"$@\" >> " + marks + "\n");
  ASSERT_EQ(::chmod(h.Path("bin/systemctl").c_str(), 0755), 0);
  RunOptions options;
  options.env = {"PATH=" + h.Path("bin") + ":/usr/bin:/bin", "TZ=UTC"};
  options.input = "tok\n";
  Ran enrol;
  std::thread tool([&] {
    enrol = Tool(h, {"enrol", "-config", h.ConfigDir(), "-controller", "https://127.0.0.1:17453"},
                 options);
  });
  const auto restarted = [&](size_t n) {
    return testutil::Eventually(
        [&] {
          const std::string seen = testutil::TempDir::Read(marks);
          return static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n')) >= n;
        },
        60s);
  };
  for (size_t n = 1; n <= 2; ++n) {
    if (!restarted(n)) break;
    EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
    EXPECT_TRUE(h.Start().has_value());
  }
  tool.join();
  EXPECT_EQ(enrol.status, 1) << enrol.out << enrol.err;
  EXPECT_EQ(testutil::TempDir::Read(h.Path("conf/agent.yaml")), before);
  EXPECT_NE(enrol.out.find("controller\tenrolment failed: "), std::string::npos) << enrol.out;
  EXPECT_TRUE(enrol.out.ends_with(
      "agent.yaml\tput back as it was — the machine runs on its own as before\n"))
      << enrol.out;

  // The agent started on the file put back enforces: the old ban is back in
  // the kernel and a new attacker is banned there.
  ASSERT_TRUE(h.WaitForLine("enforcement restored").has_value()) << h.Stderr();
  EXPECT_TRUE(testutil::Eventually([&] { return InKernel(h, "198.51.100.81"); })) << h.Table();
  BanAll(h, {"198.51.100.82"});
  EXPECT_EQ(h.Stop(SIGTERM), 0) << h.Stderr();
}

}  // namespace
}  // namespace korvantile::tavrik
