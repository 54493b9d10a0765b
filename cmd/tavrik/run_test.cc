// The tool run whole, as a program: the entry's texts and exit statuses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "cmd/tavrik/tool_test_support.h"
#include "cmd/tavrik/usage.h"
#include "internal/http/test_server.h"
#include "internal/store/store.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tavrik {
namespace {

// The path of the built tool, supplied by the build as a macro.
const std::string kTool = TAVRIK_BINARY;

// Runs the built binary as a separate process, so what is checked is what an operator sees:
// status, output and errors. Each test gets its own directory and the path of a state file in it,
// but the file itself exists only after MakeState. The throwaway user is shared by the whole suite
// and may be unusable, so tests ask ok() before relying on it.
class Entry : public ::testing::Test {
 protected:
  // Created once for all tests, since adding a user takes root and useradd and changes the
  // machine.
  static void SetUpTestSuite() { user_ = new ThrowawayUser(); }
  static void TearDownTestSuite() {
    delete user_;
    user_ = nullptr;
  }
  void SetUp() override {
    // Opens the directory to other users, because some tests run the tool as the throwaway user,
    // who has to reach what lies inside.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    state_ = dir_.File("agent.db");
  }
  // Makes a fresh state file at state_.
  void MakeState() {
    auto db = store::Store::Open(state_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
  }
  Ran Tool(std::vector<std::string> args, RunOptions options = {}) {
    return RunProgram(kTool, args, options);
  }

  static ThrowawayUser* user_;
  testutil::TempDir dir_;
  std::string state_;
};
ThrowawayUser* Entry::user_ = nullptr;

// All cases end before the root check, so they give the same result for any user. Asking for help
// also counts as misuse here: the usage goes to standard error with status 2.
TEST_F(Entry, MisuseGivesTheUsageAndTwo) {
  const std::string usage(kUsage);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, usage},
      {{"-h"}, usage},
      {{"--help", "status"}, usage},
      {{"-state"}, "option needs a value: -state\n" + usage},
      {{"-verbose", "status"}, "option provided but not defined: -verbose\n" + usage},
      {{"-state", "/nowhere"}, usage},
      {{"-controller", "https://c.example///", "agents"},
       "tavrik: a controller needs a token (-token or TAVRIK_TOKEN; `korvantile-controller "
       "api-token` mints one)\n"},
  };
  for (const Case& c : cases) {
    Ran ran = Tool(c.args);
    EXPECT_EQ(ran.status, 2) << c.args.size();
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, c.err);
  }
}

// Besides the verbs, the list holds option spellings and the duration forms, so that the usage
// text keeps its examples too.
TEST_F(Entry, UsageNamesEveryVerb) {
  for (const char* word : {"status",   "stats",        "bans",
                           "ranges",   "why",          "tail",
                           "unban",    "lift",         "exempt",
                           "replay",   "report",       "enrol",
                           "leave",    "init",         "agents",
                           "agent",    "set",          "rules",
                           "rule",     "reload",       "validate",
                           "audit",    "sources",      "refresh",
                           "token",    "version",      "-for 30d",
                           "-last 7d", "-last 6h",     "-n 20",
                           "-uses",    "-expires 24h", "30s, 10m, 2h, 30d, 4w"})
    EXPECT_NE(kUsage.find(word), std::string_view::npos) << word;
}

// Runs the same fleet verb twice, once set up by options and once by the environment, without root
// where a throwaway user is available.
TEST_F(Entry, TheFleetNeedsNoRootNoStateFile) {
  http::testing::TestServer controller(nullptr);
  std::mutex mu;
  std::vector<std::string> paths;  // guarded by mu
  // Matches any path, so a wrongly built one is recorded and shows up in the final comparison.
  controller.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    paths.push_back(req.target);
    res.set_content("[]", "application/json");
  });
  ASSERT_TRUE(controller.Start());
  RunOptions options;
  // Where the user could not be made, the tool runs as whoever runs the tests.
  if (user_->ok()) {
    options.uid = user_->uid();
    options.gid = user_->gid();
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  // One address ends in two slashes and the other in one, yet both must lead to `/v1/agents`. The
  // state path `/nowhere` in the second case would be reported if the tool looked at it.
  const Case cases[] = {
      {{"-controller", controller.url() + "//", "-token", "t", "agents"}, {}},
      {{"-state", "/nowhere", "agents"},
       {"TAVRIK_CONTROLLER=" + controller.url() + "/", "TAVRIK_TOKEN=t"}},
  };
  for (const Case& c : cases) {
    // A copy for each case, so the environment of one does not carry over into the next.
    RunOptions o = options;
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    Ran ran = Tool(c.args, o);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "no machine has enrolled yet\n");
    EXPECT_EQ(ran.err, "");
  }
  // The server is still running here, so the list is read under the lock as well.
  std::lock_guard lock(mu);
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/agents", "/v1/agents"}));
}

// The refusal offers a command to paste, built from what was typed and from which tool for
// becoming root is on the search path. The cases cover both choices and the removal of secrets.
TEST_F(Entry, OnlyRootMayRunLocalVerbs) {
  if (!user_->ok()) GTEST_SKIP() << "needs root and useradd";
  // A directory with a stand-in doas and no sudo.
  dir_.Write("bin/doas", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(dir_.File("bin/doas").c_str(), 0755), 0);
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string run;  // the command the refusal shows
  };
  const std::string ctl = "https://ctl.example:17453";
  const Case cases[] = {
      {dir_.File("bin"),
       {"-state", state_, "status", "extra"},
       "doas tavrik -state " + state_ + " status extra"},
      {dir_.File("nothing"),
       {"-state", state_, "status", "extra"},
       "su -c \"tavrik -state " + state_ + " status extra\""},
      {dir_.File("nothing"),
       {"-state", state_, "init", "extra"},
       "su -c \"tavrik -state " + state_ + " init extra\""},
      {dir_.File("nothing"),
       {"-state", state_, "no-such-verb", "extra"},
       "su -c \"tavrik -state " + state_ + " no-such-verb extra\""},
      // A secret typed as an argument is never shown back: the join token
      // comes from a file instead, the API token (of no use without a
      // controller) is left out.
      {dir_.File("nothing"),
       {"enrol", "-controller", ctl, "S3CRET-join-token@ab12"},
       "su -c \"tavrik enrol -controller " + ctl + " < token-file\""},
      {dir_.File("bin"),
       {"enrol", "S3CRET-join-token@ab12", "-force", "-controller=" + ctl},
       "doas tavrik enrol -force -controller=" + ctl + " < token-file"},
      {dir_.File("bin"), {"enrol", "-controller", ctl}, "doas tavrik enrol -controller " + ctl},
      {dir_.File("bin"),
       {"-token", "S3CRET-api", "-state", state_, "bans"},
       "doas tavrik -state " + state_ + " bans"},
      {dir_.File("bin"), {"--token=S3CRET-api", "why", "192.0.2.7"}, "doas tavrik why 192.0.2.7"},
  };
  for (const Case& c : cases) {
    RunOptions o;
    // Sets the search path for the tool, so the outcome does not depend on what the test machine
    // has installed.
    o.env = {"PATH=" + c.path};
    o.uid = user_->uid();
    o.gid = user_->gid();
    Ran ran = Tool(c.args, o);
    // The verb: the first word after the global options and their values.
    size_t at = 0;
    while (c.args[at].starts_with('-')) at += c.args[at].find('=') == std::string::npos ? 2 : 1;
    const std::string& verb = c.args[at];
    // The status is 1 even for `no-such-verb`, because the root check comes before the verb is
    // looked up.
    EXPECT_EQ(ran.status, 1) << c.run;
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "tavrik: " + verb +
                           " reads this machine's own state and configuration, which are root's "
                           "— run: " +
                           c.run + "\n");
    // Repeats part of the comparison above on purpose, so that a secret added to an expected text
    // by mistake would still fail.
    EXPECT_EQ(ran.err.find("S3CRET"), std::string::npos) << ran.err;
  }
}

// Covers a state file that is missing and one that is not a database. Both are failures with
// status 1, not misuse.
TEST_F(Entry, StateFileFaults) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Long enough to be opened and read from, but with no valid content, so the error comes from the
  // store and not from the check for a missing file.
  dir_.Write("garbage.db", std::string(8192, 'g'));
  const std::string missing =
      "tavrik: no agent state at " + state_ +
      " — is the agent installed and has it run? (-state points elsewhere)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_prefix;
  };
  // In the second case -state follows the verb and is not a global option, so the message names
  // the default path. In the third the missing file is reported ahead of the unknown verb.
  const Case cases[] = {
      {{"-state", state_, "status"}, 1, missing},
      {{"status", "-state", state_}, 1, "tavrik: no agent state at /var/lib/korvantile/agent.db"},
      {{"-state", state_, "no-such-verb"}, 1, missing},
      {{"-state", dir_.File("garbage.db"), "stats"},
       1,
       "tavrik: store: reading " + dir_.File("garbage.db")},
  };
  for (const Case& c : cases) {
    // On a machine that has a real agent the default state file exists, and the case expecting it
    // to be missing cannot hold.
    if (c.args[0] == "status" && ::access("/var/lib/korvantile/agent.db", F_OK) == 0) continue;
    Ran ran = Tool(c.args);
    EXPECT_EQ(ran.status, c.status) << c.args.back();
    EXPECT_EQ(ran.out, "");
    // Compares only as many bytes as the expected start has, since the rest of a store error is
    // not pinned.
    EXPECT_EQ(ran.err.substr(0, c.err_prefix.size()), c.err_prefix) << ran.err;
  }
}

TEST_F(Entry, AWordThatIsNoVerb) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The state file has to exist: without it the tool would report the missing file with status 1
  // and never get to the unknown verb.
  MakeState();
  Ran ran = Tool({"-state", state_, "statsu"});
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "tavrik: unknown command \"statsu\"\n" + std::string(kUsage));
}

}  // namespace
}  // namespace korvantile::tavrik
