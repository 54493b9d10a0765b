// enrol and leave: agent.yaml as the verbs leave it, what they print, the
// restarts they ask of systemctl (a stand-in first on PATH), the rows and
// the controller row of a real state file; the answers of an agent stand in
// through the pause between two polls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/tavrik/state_fixture.h"
#include "cmd/tavrik/verbs.h"
#include "config/machine.h"
#include "internal/clock/fake_clock.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::tavrik {
namespace {

// Enrol appends this to each state or level line it comments out, so "state: on" becomes "# state:
// on" followed by the remark.
const std::string kHandOverRemark =
    "   # decided by the controller since this machine enrolled — tavrik status says what applies";
// Leave puts this after the controller line it comments out, which keeps the old address readable
// in the file.
const std::string kLeftRemark = "   # left; tavrik enrol -controller … joins again";
// The fixture's agent holds its lock but answers nothing.
const std::string kControllerPending =
    "controller\tasked; the running agent has not answered yet — it will do it when it takes "
    "the request up\n";
// A distinctive text, so that a search of the captured output can show that the token was not
// printed.
const std::string kToken = "s3cret-join-token";

// ControllerURL reduces what the operator typed to scheme, host and port, since enrol compares
// that form with the address already in agent.yaml.
TEST(ControllerURL, NormalForms) {
  struct Case {
    std::string written;
    std::string want;  // the address, or the error
    // False turns want into the expected error message.
    bool ok = true;
  };
  const Case cases[] = {
      {"c.example", "https://c.example:17453"},
      {"  c.example:8443/  ", "https://c.example:8443"},
      {"http://c.example:8443/agents/", "http://c.example:8443"},
      {"HTTPS://u:p@C.example/x?y#z", "https://C.example:17453"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]:17453"},
      {"https://[2001:db8::1]:9/", "https://[2001:db8::1]:9"},
      {"https://c.example:", "https://c.example:17453"},
      {"   ", "empty", false},
      {" / ", "empty", false},
      {"ftp://c.example",
       "\"ftp://c.example\": the scheme must be https (or http behind your own "
       "proxy)",
       false},
      {"https:///x", "\"https:///x\" is not an address like https://controller.example:17453",
       false},
      {"c.example:port",
       "\"https://c.example:port\" is not an address like "
       "https://controller.example:17453",
       false},
      {"c ex", "\"https://c ex\" is not an address like https://controller.example:17453", false},
      {"1http://c", "\"1http://c\" is not an address like https://controller.example:17453", false},
  };
  for (const Case& c : cases) {
    auto got = ControllerURL(c.written);
    // An assertion, not an expectation: the next line dereferences the result or reads its error
    // according to ok, which is valid only when the two agree.
    ASSERT_EQ(got.has_value(), c.ok) << c.written;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want) << c.written;
  }
}

// A machine: the state file, conf/agent.yaml, machine.yaml beside the state
// file, the package's rules under root/, and a systemctl that notes its
// calls and exits with restart_status_.
class Membership : public StateFixture {
 protected:
  void SetUp() override {
    StateFixture::SetUp();
    conf_ = dir_.File("conf");
    agent_yaml_ = dir_.File("conf/agent.yaml");
    calls_ = dir_.File("systemctl.calls");
    dir_.Write("root/usr/share/korvantile-agent/rules/ssh.yaml", "rule: ssh\n");
    // Leave counts only names ending in .yaml, so this file must not raise the package's count
    // above 1.
    dir_.Write("root/usr/share/korvantile-agent/rules/README", "not a rule\n");
    WriteSystemctl(0);
  }
  // The script appends its arguments to the calls file as one line, writes to both output streams
  // and exits with status. SystemctlRestart passes on its standard error even when the exit fails,
  // and drops its standard output, so tests expect "restart-noise" and never "out-noise".
  void WriteSystemctl(int status) {
    dir_.Write("bin/systemctl", "#!/bin/sh\necho \"$@\" >> " + calls_ +
                                    "\necho restart-noise >&2\n" + "echo out-noise\nexit " +
                                    std::to_string(status) + "\n");
    // The script has to be executable to be run as a program from PATH.
    ASSERT_EQ(::chmod(dir_.File("bin/systemctl").c_str(), 0755), 0);
  }
  // The verb with the join token (and a line end) on standard input.
  Ran Verb(std::vector<std::string> args, const std::string& input = kToken + "\n") {
    RunOptions options;
    options.input = input;
    options.env = {"PATH=" + dir_.File("bin") + ":/usr/bin:/bin", "TZ=UTC",
                   "TAVRIK_TEST_ROOT=" + dir_.File("root")};
    // The first element must be the verb; the flag goes right after it, ahead of the verb's own
    // words.
    args.insert(args.begin() + 1, {"-config", conf_});
    return Tool(args, 0, options);
  }
  // The restarts asked for.
  int Restarts() const {
    // The calls file grows through the whole test, so this is a running total and a loop has to
    // compare it before and after each run. A test that restarts nothing expects 0.
    const std::string calls = testutil::TempDir::Read(calls_);
    int n = 0;
    for (size_t at = 0; (at = calls.find("restart korvantile-agent\n", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  }
  std::string AgentYAML() const { return testutil::TempDir::Read(agent_yaml_); }
  std::vector<store::Command> Rows() {
    // Only unanswered commands come back. A failed read is reported and then yields an empty list,
    // so callers can go on to compare sizes.
    auto rows = db_->PendingCommands();
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<store::Command>{});
  }

  std::string conf_;
  std::string agent_yaml_;
  std::string calls_;
};

// Each case runs the verb on a fresh agent.yaml and checks the file, both output streams, the
// restarts and the queued command. The status is 0 although no agent answers, because a queued
// request is not a failure.
TEST_F(Membership, EnrolNamesTheControllerHandsOverAndAsks) {
  const std::string named = "agent.yaml\tmode: enrolled, controller: ";
  const std::string handed =
      " commented out — the controller decides them; tavrik status says what "
      "applies\n";
  struct Case {
    std::string name;
    std::string before;
    std::vector<std::string> args;  // after the verb
    std::string after;
    std::string out;
    // Restarts this one run asks for, not the total.
    int restarts;
  };
  // In the first case nothing matches a mode or controller line, live or commented, so both are
  // appended, and the hand-over then comments out state and level where they stand. In the second
  // the commented lines are replaced in place, so nothing is appended and the missing final line
  // end stays missing. The last case changes the file through the hand-over alone; only a newly
  // written controller makes enrol restart the agent before it asks.
  const Case cases[] = {
      {"a bare host on a file without mode or controller",
       "logs: []\nstate: on\n  level: strict\n",
       {"-controller", "c.example"},
       "logs: []\n# state: on" + kHandOverRemark + "\n# level: strict" + kHandOverRemark +
           "\nmode: enrolled\ncontroller: https://c.example:17453\n",
       named + "https://c.example:17453\nagent.yaml\tstate: on and level: strict" + handed +
           kControllerPending,
       1},
      {"commented lines are taken, the path dropped",
       "# mode: local\n  #controller: https://old:17453\nlogs: []",
       {"-controller", "http://c.example:8443/x/"},
       "mode: enrolled\ncontroller: http://c.example:8443\nlogs: []",
       named + "http://c.example:8443\n" + kControllerPending,
       1},
      {"the controller already named: nothing written, no restart, still asked",
       "mode: enrolled\ncontroller: https://c.example:17453\n",
       {"-controller", "c.example"},
       "mode: enrolled\ncontroller: https://c.example:17453\n",
       "agent.yaml\talready names https://c.example:17453\n" + kControllerPending,
       0},
      {"another controller with -force is replaced",
       "mode: enrolled\n  controller: https://old:17453 # first\n",
       {"-force", "-controller", "https://c.example:9"},
       "mode: enrolled\ncontroller: https://c.example:9\n",
       named + "https://c.example:9\n" + kControllerPending,
       1},
      {"no -controller on an enrolled machine: handed over, no restart",
       "mode: enrolled\ncontroller: https://c.example:17453\nlevel: lenient\n",
       {},
       "mode: enrolled\ncontroller: https://c.example:17453\n# level: lenient" + kHandOverRemark +
           "\n",
       "agent.yaml\tlevel: lenient" + handed + kControllerPending,
       0},
  };
  for (const Case& c : cases) {
    dir_.Write("conf/agent.yaml", c.before);
    std::vector<std::string> args = {"enrol"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const int restarts_before = Restarts();
    Ran ran = Verb(args);
    EXPECT_EQ(ran.status, 0) << c.name << "\n" << ran.err;
    EXPECT_EQ(AgentYAML(), c.after) << c.name;
    EXPECT_EQ(ran.out, c.out) << c.name;
    // The script's noise reaches standard error only if a restart was run, so a run without one
    // must leave it empty.
    EXPECT_EQ(ran.err, c.restarts > 0 ? "restart-noise\n" : "") << c.name;
    EXPECT_EQ(Restarts() - restarts_before, c.restarts) << c.name;
    std::vector<store::Command> rows = Rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].verb, "enrol");
    EXPECT_EQ(rows[0].argument, kToken);
    // Answering takes the row out of the pending ones; otherwise the next case would find two rows
    // and not one.
    ASSERT_TRUE(db_->Answer(rows[0].id, "enrolled", store::FromUnixSeconds(kNow)));
  }
}

TEST_F(Membership, EnrolRefusalsChangeNothing) {
  const std::string usage =
      "usage: tavrik enrol [-controller https://host:17453] < token-file\n"
      "       the join token is read from standard input (asked for on a terminal); it comes "
      "from the controller: Servers → Add a server, or `korvantile-controller token`\n";
  // The live state line would be commented out if a refused run got as far as the hand-over, so
  // comparing the whole file catches that too.
  const std::string before = "mode: enrolled\ncontroller: https://old.example:17453\nstate: on\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  // Two words are refused before any token is read, and one empty word gives the usage text
  // without the command-line warning. The -controller cases need a token on standard input,
  // because the token is checked before the address and its absence would give the usage text
  // instead.
  const Case cases[] = {
      {{}, "", 2, usage},
      {{}, " \t\n" + kToken + "\n", 2, usage},  // the first line is the token
      {{"a", "b"}, "", 2, usage},
      {{""}, "", 2, usage},
      {{"-controller", "ftp://c.example"},
       kToken,
       2,
       "tavrik: -controller \"ftp://c.example\": the scheme must be https (or http behind your "
       "own proxy)\n"},
      {{"-controller", " / "}, kToken, 2, "tavrik: -controller empty\n"},
      {{"-controller", "c.example"},
       kToken,
       1,
       "tavrik: agent.yaml already names https://old.example:17453\n"
       "        moving a machine to https://c.example:17453 means revoking it there first; then: "
       "tavrik enrol -controller https://c.example:17453 -force < token-file\n"},
  };
  for (const Case& c : cases) {
    dir_.Write("conf/agent.yaml", before);
    std::vector<std::string> args = {"enrol"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran ran = Verb(args, c.input);
    EXPECT_EQ(ran.status, c.status) << args.back();
    EXPECT_EQ(ran.err, c.err) << args.back();
    EXPECT_EQ(ran.out, "") << args.back();
    EXPECT_EQ(AgentYAML(), before) << args.back();
    EXPECT_TRUE(Rows().empty()) << args.back();
  }
  // Checked once after the loop, as the calls file covers all the cases.
  EXPECT_EQ(Restarts(), 0);
}

// The token as a word still enrols, with a warning that others can read it;
// standard input is then not read.
TEST_F(Membership, ATokenOnTheCommandLineIsTakenWithAWarning) {
  // The controller is already named and no state or level is live, so nothing is written and no
  // restart adds to the output.
  dir_.Write("conf/agent.yaml", "mode: enrolled\ncontroller: https://c.example:17453\n");
  // The text on standard input differs from the token, so the row's argument shows which of the
  // two was taken.
  Ran ran = Verb({"enrol", kToken}, "not-this-one\n");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, kControllerPending);
  EXPECT_EQ(ran.err,
            "tavrik: a join token given on the command line can be read by every user of this "
            "machine while tavrik runs — give it on standard input instead (tavrik enrol … < "
            "token-file), and mint a new one if others use this machine\n");
  std::vector<store::Command> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].argument, kToken);
}

TEST_F(Membership, EnrolWithoutAgentYAMLOrRestartSaysSo) {
  // There is no agent.yaml yet. It reads as naming no controller, so the run gets past the checks
  // and fails when it comes to write the address, before anything is queued.
  Ran missing = Verb({"enrol", "-controller", "c.example"});
  EXPECT_EQ(missing.status, 1);
  // Only the start is compared, since what follows is the error text from reading the file.
  EXPECT_EQ(missing.err.rfind("tavrik: writing " + agent_yaml_ + ": ", 0), 0u) << missing.err;
  EXPECT_TRUE(Rows().empty());

  dir_.Write("conf/agent.yaml", "logs: []\n");
  WriteSystemctl(1);
  Ran ran = Verb({"enrol", "-controller", "c.example"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.err,
            "restart-noise\ntavrik: could not restart the agent — restart it yourself, the "
            "enrolment is queued and it will answer when it comes back\n");
  EXPECT_EQ(Rows().size(), 1u);

  // Without -controller (an empty one counts as not given), a file that
  // names none is refused before anything is asked.
  dir_.Write("conf/agent.yaml", "state: on\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"enrol"}, std::vector<std::string>{"enrol", "-controller", ""}}) {
    Ran unnamed = Verb(args);
    EXPECT_EQ(unnamed.status, 2);
    EXPECT_EQ(unnamed.err, "tavrik: " + agent_yaml_ +
                               " names no controller — name it here: tavrik enrol -controller "
                               "https://host:17453 < token-file\n");
    EXPECT_EQ(AgentYAML(), "state: on\n");
  }
  // The one row left is from the run whose restart failed; neither refused run added to it.
  EXPECT_EQ(Rows().size(), 1u);
}

// CmdEnrol in this process, with an agent that answers the enrolment with
// `answer` at the first pause.
class EnrolAnswered : public Membership {
 protected:
  int Enrol(std::vector<std::string> words, const std::string& answer) {
    // kNow is in seconds and the clock counts nanoseconds.
    clock::FakeClock clock(kNow * 1'000'000'000);
    std::FILE* in = std::tmpfile();
    std::fputs((kToken + "\n").c_str(), in);
    // Reading starts at the file position, which after the write is at the end; without the rewind
    // the token would read as empty.
    std::rewind(in);
    const Env env{clock,
                  nullptr,
                  nullptr,
                  [&](int64_t ns) {
                    // The pause costs no real time: the fake clock moves on by its length, and
                    // each pending command is answered before the next poll looks.
                    clock.Advance(ns);
                    for (const store::Command& c : Rows()) {
                      EXPECT_TRUE(db_->AnswerBlanking(c.id, answer, store::FromUnixSeconds(kNow)));
                    }
                  },
                  "",
                  in};
    // CmdEnrol takes the words after the verb, so the flag goes first here, unlike in Verb.
    words.insert(words.begin(), {"-config", conf_});
    // The restart is a counter that reports success, so no systemctl runs and the pause that
    // follows a real restart does not answer the command early.
    const int status = CmdEnrol(state_, words, env, captured_.output(), [this] {
      ++restarts_;
      return true;
    });
    std::fclose(in);
    return status;
  }
  Captured captured_;
  int restarts_ = 0;
};

// The file is put back as it was, byte for byte, and what is said agrees
// with it, whatever the failed answer says.
TEST_F(EnrolAnswered, AFailedEnrolmentPutsBackTheFileAsItWas) {
  // Remarks, indentation and the missing final line end would be lost if the edits were undone
  // line by line. Enrol instead writes back the text it read before its first edit.
  const std::string before = "# mine\nstate: test   # said so\n  level: strict\nlogs: []";
  // The second answer begins with "enrolled" and is still a failure, so that word alone must not
  // count as success.
  for (const std::string answer :
       {"enrolment failed: refused (401)", "enrolled, but saving the credential failed: disk full",
        "unknown command"}) {
    dir_.Write("conf/agent.yaml", before);
    restarts_ = 0;
    // The captured output gathers over the loop, so only what this run adds is compared.
    const size_t said = captured_.Out().size();
    EXPECT_EQ(Enrol({"-controller", "c.example"}, answer), 1) << answer;
    EXPECT_EQ(AgentYAML(), before) << answer;
    EXPECT_EQ(captured_.Out().substr(said),
              "agent.yaml\tmode: enrolled, controller: https://c.example:17453\n"
              "agent.yaml\tstate: test and level: strict commented out — the controller decides "
              "them; tavrik status says what applies\n"
              "controller\t" + answer + "\n"
              "agent.yaml\tput back as it was — the machine runs on its own as before\n");
    EXPECT_EQ(captured_.Err(), "") << answer;
    // One restart after the controller is written and one after the file is put back, so that the
    // agent reads each version.
    EXPECT_EQ(restarts_, 2) << answer;
  }
}

// Without -controller, and with no live state or level line, the run changes nothing in
// agent.yaml. A failed answer then gives status 1 with nothing to put back and no restart.
TEST_F(EnrolAnswered, TheAnswerDecidesTheStatus) {
  const std::string named = "mode: enrolled\ncontroller: https://c.example:17453\n";
  struct Case {
    std::string answer;
    int status;
  };
  const Case cases[] = {
      {"enrolment failed: enrolment refused (401)", 1},
      {"enrolled with https://c.example:17453 (controller 3.1), pinned to its certificate ab…", 0},
      // Failures that put nothing back: agent.yaml was not named by this run.
      {"enrolled, but saving the credential failed: disk full", 1},
      {"this agent started without a controller — tavrik enrol -controller https://host:17453 "
       "names one in agent.yaml and restarts the agent",
       1},
      {"unknown command", 1},
  };
  for (const Case& c : cases) {
    dir_.Write("conf/agent.yaml", named);
    EXPECT_EQ(Enrol({}, c.answer), c.status) << c.answer;
    EXPECT_EQ(AgentYAML(), named) << c.answer;
    EXPECT_NE(captured_.Out().find("controller\t" + c.answer + "\n"), std::string::npos);
  }
  EXPECT_EQ(restarts_, 0);
  // The output of all the cases is searched at once, as it is never cleared between them.
  EXPECT_EQ(captured_.Out().find(kToken), std::string::npos) << captured_.Out();
  EXPECT_EQ(captured_.Err(), "");
}

TEST_F(Membership, LeavePutsTheMachineBackOnItsOwn) {
  // The file as enrol leaves it, with the operator's old values commented out.
  dir_.Write("conf/agent.yaml", "mode: enrolled\ncontroller: https://c.example:17453\n# state: on" +
                                    kHandOverRemark + "\n# level: strict" + kHandOverRemark +
                                    "\nlogs: []\n");
  dir_.Write("conf/rules/mine.yaml", "rule: mine\n");
  config::Machine machine;
  // These differ from the commented "on" and "strict", so the result shows that leave takes the
  // controller's last decisions and does not revive the old lines.
  machine.state = "test";
  machine.level = "lenient";
  ASSERT_TRUE(config::WriteMachine(config::MachineFile(state_), machine, timefmt::Time{}));
  ASSERT_TRUE(db_->SaveEnrolment("web1", "cred-1", "ab12", "3.1", store::FromUnixSeconds(kNow)));
  // Set so that the check below can tell a cleared controller state from one that was never there.
  ASSERT_TRUE(db_->SetControllerState("detect-only"));

  Ran ran = Verb({"leave"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "restart-noise\n");
  EXPECT_EQ(ran.out,
            "agent.yaml\tmode: local, state: test, level: lenient — as the controller last set "
            "them\n"
            "rules\t1 the package's under " +
                dir_.File("root") + "/usr/share/korvantile-agent/rules, 1 yours under " + conf_ +
                "/rules — the controller's bundle under " + dir_.path() +
                "/received is no longer read\n"
                "controller\tthis machine is still listed there: revoke it (Servers → the machine "
                "→ Revoke) so nothing waits for it\n");
  // State and level come back in place of their commented lines, without the remark, while the
  // controller line is kept as a comment.
  EXPECT_EQ(AgentYAML(), "mode: local\n# controller: https://c.example:17453" + kLeftRemark +
                             "\nstate: test\nlevel: lenient\nlogs: []\n");
  EXPECT_FALSE(std::filesystem::exists(config::MachineFile(state_)));
  EXPECT_EQ(Restarts(), 1);
  auto enrolment = db_->Enrolment();
  ASSERT_TRUE(enrolment.has_value());
  // Leaving clears the credential, the fingerprint and the controller's state, but the host name
  // and the controller's version stay in the row.
  EXPECT_EQ(enrolment->credential, "");
  EXPECT_EQ(enrolment->fingerprint, "");
  EXPECT_EQ(enrolment->controller_state, "");
  EXPECT_EQ(enrolment->hostname, "web1");
  EXPECT_EQ(enrolment->controller_version, "3.1");

  // Now local: nothing more to leave.
  const std::string left = AgentYAML();
  // Leave looks at the mode first and returns 0 when it is not enrolled, before it touches the
  // file, the database or the agent.
  Ran again = Verb({"leave"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "agent.yaml\tmode is not enrolled — nothing to leave\n");
  EXPECT_EQ(AgentYAML(), left);
  EXPECT_EQ(Restarts(), 1);
}

TEST_F(Membership, LeaveWithoutMachineYAMLOrRulesStillCompletes) {
  // A directory that cannot be listed counts as holding no rules; with none of the operator's own
  // either, leave warns but still finishes.
  std::filesystem::remove_all(dir_.File("root"));
  dir_.Write("conf/agent.yaml", "mode: enrolled\n# level: strict" + kHandOverRemark + "\n");
  Ran ran = Verb({"leave"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out.rfind("agent.yaml\tmode: local, state: detect-only — as the controller last "
                          "set them\nrules\t0 the package's under",
                          0),
            0u)
      << ran.out;
  // The rules are counted before the restart, hence this order on standard error.
  EXPECT_EQ(ran.err,
            "tavrik: no rules — this machine will read its logs and decide nothing; `tavrik init` "
            "writes the set this binary ships with\nrestart-noise\n");
  // With no machine.yaml the state falls back to detect-only and, having no line to replace, is
  // appended. There is no level to write, so the commented line keeps its remark.
  EXPECT_EQ(AgentYAML(),
            "mode: local\n# level: strict" + kHandOverRemark + "\nstate: detect-only\n");
}

// machine.yaml is written from what the controller sent: a value that is
// not one agent.yaml takes must not reach agent.yaml, least of all as a
// line of its own.
TEST_F(Membership, LeaveRefusesADecisionAgentYAMLWouldNotTake) {
  const std::string before = "mode: enrolled\ncontroller: https://c.example:17453\n";
  dir_.Write("conf/agent.yaml", before);
  config::Machine machine;
  // Written out as it is, this value would add a second line that sets the mode to enrolled again.
  machine.state = "on\nmode: enrolled";
  ASSERT_TRUE(config::WriteMachine(config::MachineFile(state_), machine, timefmt::Time{}));
  Ran ran = Verb({"leave"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err, "tavrik: " + config::MachineFile(state_) +
                         ": state \"on\\nmode: enrolled\" is not one of detect-only, on, test\n");
  // The decisions are checked before the first write, so a refusal leaves the file untouched and
  // the agent running as it was.
  EXPECT_EQ(AgentYAML(), before);
  EXPECT_EQ(Restarts(), 0);
}

}  // namespace
}  // namespace korvantile::tavrik
