// The configuration of an enrolled machine at start-up: the machine state,
// agent.yaml's handed-over lines and a received bundle that no longer loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/machine.h"
#include "internal/agent/agent_fixture.h"
#include "internal/file/file.h"

namespace korvantile::agent {
namespace {

using testing::kBase;

// A controller on loopback where nothing listens: the link of an enrolled
// agent under test sends nothing beyond this machine.
constexpr const char* kEnrolled = "mode: enrolled\ncontroller: https://127.0.0.1:9\n";

class EnrolledStartTest : public testing::AgentFixture {
 protected:
  EnrolledStartTest() { Configure(kEnrolled); }

  // The store as an earlier enrolment left it: a credential and, when not
  // empty, the controller's state.
  void Enrol(const std::string& state) {
    dir_.MakeDir("state");
    auto s = store::Store::Open(StatePath());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(
        s->SaveEnrolment("web1", "cred", "", "1.0", store::FromUnixSeconds(kBase / testing::kSec)));
    if (!state.empty()) {
      ASSERT_TRUE(s->SetControllerState(state));
    }
  }
  std::string MachinePath() const { return config::MachineFile(StatePath()); }
};

TEST_F(EnrolledStartTest, TheMachineStateComesFromMachineYamlElseOnceFromTheStore) {
  struct Case {
    const char* name;
    std::string stored;   // the store's controller state
    std::string machine;  // machine.yaml's state; "" for no file
    std::string want;     // the machine state taken
    std::string agent_state;
    std::string written;  // machine.yaml's state after the start
  };
  const Case cases[] = {
      {"seeded from the store", "detect-only", "", "detect-only", "detect-only", "detect-only"},
      {"machine.yaml first", "detect-only", "on", "on", "on", "on"},
      {"nothing heard yet", "", "", "", "on", ""},
      {"a state this agent does not know", "", "sideways", "", "on", "sideways"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.File("state"));
    logs_ = std::make_shared<log::MemoryHandler>();
    Enrol(c.stored);
    if (!c.machine.empty()) {
      ASSERT_TRUE(config::WriteMachine(MachinePath(), {.state = c.machine}, {.unix_nanos = kBase}));
    }
    auto a = StartOk();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->machine_state(), c.want);
    EXPECT_EQ(a->config().agent.state, c.agent_state);
    EXPECT_EQ(a->detect_only(), c.agent_state == "detect-only");
    config::Machine m;
    ASSERT_TRUE(config::ReadMachine(MachinePath(), &m));
    EXPECT_EQ(m.state, c.written);
    EXPECT_EQ(std::filesystem::exists(MachinePath()), !c.written.empty());
    EXPECT_EQ(Find("machine.yaml holds a state this agent does not know — the rules record until "
                   "the controller decides one it knows") != nullptr,
              c.machine == "sideways");
    if (c.want.empty()) {
      EXPECT_EQ(Attr(Find("nothing heard from the controller yet — the rules record until it "
                          "speaks"),
                     "file"),
                MachinePath());
      // Until the controller speaks, the rules only record.
      EXPECT_NE(Find("enrolled and nothing heard from the controller yet — every rule records "
                     "until it speaks"),
                nullptr);
    } else {
      const log::Record* taken =
          Find("state taken from the controller — enrolled, it decides this machine's state");
      EXPECT_EQ(Attr(taken, "state"), c.want);
      EXPECT_EQ(Attr(taken, "from"), MachinePath());
    }
  }
}

TEST_F(EnrolledStartTest, AgentYamlHandsItsStateAndLevelOverOnce) {
  Configure(std::string(kEnrolled) + "state: detect-only\nlevel: standard\n");
  const char* said =
      "agent.yaml still carried what the controller decides since this machine enrolled — "
      "commented out; tavrik status says what applies";
  {
    auto a = StartOk();
    ASSERT_TRUE(a);
    const log::Record* r = Find(said);
    EXPECT_EQ(Attr(r, "state"), "detect-only");
    EXPECT_EQ(Attr(r, "level"), "standard");
    // Nothing heard from the controller: the state line no longer counts.
    EXPECT_EQ(a->config().agent.state, "on");
  }
  const std::string text = file::ReadFile(dir_.File("conf/agent.yaml")).value_or("");
  EXPECT_NE(text.find("# state: detect-only   # decided by the controller"), std::string::npos)
      << text;
  logs_ = std::make_shared<log::MemoryHandler>();
  auto again = StartOk();
  ASSERT_TRUE(again);
  EXPECT_EQ(Find(said), nullptr);
  EXPECT_EQ(file::ReadFile(dir_.File("conf/agent.yaml")).value_or(""), text);
}

// The controller's bundle stopped loading (here a pattern that does not
// compile): it is kept aside, replacing the copy kept last time, and the
// local files run under the machine state.
TEST_F(EnrolledStartTest, AReceivedBundleThatNoLongerLoadsIsSetAside) {
  dir_.Write("conf/parsers/ssh-fail.yaml",
             "parser: ssh-fail\nlog: ssh\nprefilter: Failed\n"
             "regex: 'Failed for (?P<user>\\S+) from (?P<ip>\\S+)'\n");
  dir_.Write("state/received/parsers/broken.yaml",
             "parser: broken\nlog: ssh\nprefilter: x\nregex: 'from (?P<ip>\\S+'\n");
  dir_.Write("state/received.refused/parsers/older.yaml", "parser: older\n");
  ASSERT_TRUE(config::WriteMachine(MachinePath(), {.state = "on"}, {.unix_nanos = kBase}));

  auto a = StartOk();
  ASSERT_TRUE(a);
  const std::string kept = dir_.File("state/received.refused");
  const log::Record* r = Find(
      "the configuration received from the controller no longer loads — set aside, running "
      "the local files until a fresh one arrives");
  EXPECT_EQ(Attr(r, "kept"), kept);
  EXPECT_NE(Attr(r, "err").find("broken.yaml"), std::string::npos) << Attr(r, "err");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("state/received")));
  EXPECT_TRUE(std::filesystem::exists(kept + "/parsers/broken.yaml"));
  EXPECT_FALSE(std::filesystem::exists(kept + "/parsers/older.yaml"));
  ASSERT_EQ(a->config().parsers.size(), 1u);
  EXPECT_EQ(a->config().parsers[0]->name, "ssh-fail");
  EXPECT_EQ(a->config().agent.state, "on");
}

// A bundle is this machine's configuration only when root or the agent's
// user owns all of it: another user's file anywhere in it refuses the
// start, named, and nothing is set aside.
TEST_F(EnrolledStartTest, AnotherUsersFileInTheReceivedBundleRefusesTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string theirs = dir_.File("state/received/parsers/ssh-fail.yaml");
  dir_.Write("state/received/parsers/ssh-fail.yaml",
             "parser: ssh-fail\nlog: ssh\nprefilter: Failed\n"
             "regex: 'Failed for (?P<user>\\S+) from (?P<ip>\\S+)'\n");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto a = Agent::Start(Opts());
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().message(),
            "agent: the configuration received from the controller is refused: " + theirs +
                ": owned by uid 65534, neither root nor this user (uid 0) — not trusted");
  EXPECT_TRUE(std::filesystem::exists(theirs));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("state/received.refused")));
}

// The local files must load by themselves: a good bundle does not stand in
// for them, and nothing is set aside.
TEST_F(EnrolledStartTest, LocalFilesThatDoNotLoadStopTheStartWhateverTheBundle) {
  dir_.Write("conf/rules/broken.yaml", "rule: broken\nthreshold: [\n");
  dir_.Write("state/received/parsers/ssh-fail.yaml",
             "parser: ssh-fail\nlog: ssh\nprefilter: Failed\n"
             "regex: 'Failed for (?P<user>\\S+) from (?P<ip>\\S+)'\n");
  auto a = Agent::Start(Opts());
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().message().starts_with("agent: configuration refused:\n" +
                                              dir_.File("conf/rules/broken.yaml")))
      << a.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir_.File("state/received/parsers/ssh-fail.yaml")));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("state/received.refused")));
}

}  // namespace
}  // namespace korvantile::agent
