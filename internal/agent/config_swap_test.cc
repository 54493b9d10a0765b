/*
 * Takes a running agent through configuration swaps and checks what survives them and what a
 * failure leaves alone. The fixture writes a small configuration, Running starts an agent on it,
 * and Lines feeds it log text by moving the fake clock and running one pass. A test then edits the
 * files and calls SwapConfig or ReloadUnderState, and reads the outcome from the store, the fake
 * kernel, the decider and the log records. The last test does the same for RememberSettings and
 * the file it writes.
 */
#include "internal/agent/config_swap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/machine.h"
#include "internal/agent/agent_fixture.h"
#include "internal/file/file.h"

namespace korvantile::agent {
namespace {

using testing::Ban;
using testing::kSec;

// An enrolled machine the controller armed: failed logins on auth.log ban
// at once (rule ssh); failed web logins on web.log written out of order
// wait as a verdict, since a successful one takes a point back (rule web).
class SwapTest : public testing::AgentFixture {
 protected:
  // Both rules need three hits within a minute and ban for an hour. They differ in that the ssh
  // parser names no time field, while web-fail takes the time from the line, so a test can write
  // web hits out of order.
  SwapTest() {
    WriteAgent("");
    dir_.Write("conf/parsers/ssh-fail.yaml",
               "parser: ssh-fail\nlog: ssh\nprefilter: Failed\n"
               "regex: 'Failed for (?P<user>\\S+) from (?P<ip>\\S+)'\n");
    dir_.Write("conf/parsers/web-fail.yaml",
               "parser: web-fail\nlog: web\nprefilter: denied\n"
               "regex: '^(?P<time>\\d+) login denied from (?P<ip>\\S+)'\n"
               "time_field: time\ntime_format: unix\n");
    dir_.Write("conf/parsers/web-ok.yaml",
               "parser: web-ok\nlog: web\nprefilter: granted\n"
               "regex: 'login granted from (?P<ip>\\S+)'\n");
    dir_.Write("conf/policies/auth.yaml", "policy: auth\ndurations: [1h]\nports: all\n");
    dir_.Write("conf/rules/ssh.yaml",
               "rule: ssh\nparsers: [ssh-fail]\nthreshold: 3/1m\nban: auth\n");
    dir_.Write("conf/rules/web.yaml",
               "rule: web\nparsers: [web-fail, {parser: web-ok, weight: -1}]\n"
               "threshold: 3/1m\nban: auth\n");
    dir_.MakeDir("state");
    // The state directory has to exist before this write. The state "on" stored here is what the
    // agent starts under, and it matches the one Reloaded passes to the loader.
    EXPECT_TRUE(config::WriteMachine(config::MachineFile(StatePath()), {.state = "on"},
                                     {.unix_nanos = testing::kBase})
                    .has_value());
  }

  // Writes the whole file anew, so a second call replaces the first. extra_logs is pasted at the
  // end of the logs list and must be indented like its entries, "  - path: ..." and then "    log:
  // ...".
  void WriteAgent(const std::string& extra_logs) {
    dir_.Write("conf/agent.yaml",
               "mode: enrolled\ncontroller: https://127.0.0.1:9\n"  // nothing listens
               "logs:\n  - path: " +
                   dir_.File("auth.log") + "\n    log: ssh\n  - path: " + dir_.File("web.log") +
                   "\n    log: web\n" + extra_logs);
  }

  // Null when the start failed, so callers assert on the result. The passes bring the agent beyond
  // its restore phase before a test feeds it lines.
  std::unique_ptr<Agent> Running() {
    auto a = StartOk();
    if (a) PassUntilRestored(*a);
    return a;
  }
  // The configuration directory as the controller's state "on" loads it.
  std::shared_ptr<const config::Config> Reloaded() {
    config::LoadOptions options;
    // Points the loader at a directory these tests do not create, so that the rules come from the
    // files written here.
    options.preset_dir = dir_.File("no-presets");
    auto loaded = config::LoadEnrolled(dir_.File("conf"), "", "on", options);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().Text());
    return loaded ? std::make_shared<const config::Config>(std::move(*loaded)) : nullptr;
  }
  // Appends the lines to the log and reads them in a pass past the
  // follower's idle wait.
  void Lines(Agent& a, const std::string& log, const std::string& text) {
    std::ofstream(dir_.File(log), std::ios::app) << text;
    // Denied has already stamped its lines when this runs, so they are three seconds older by the
    // time they are read: one written as 20 seconds ago is 23 seconds old in the pass.
    clock_.Advance(3 * kSec);
    a.RunPass();
  }
  // Failed web logins of addr stamped the given seconds before now, in
  // that order.
  std::string Denied(const std::string& addr, const std::vector<int>& ago) {
    // With {2, 10, 5} the second line is older than the first and the third falls between them:
    // three hits, enough for the threshold, but out of order.
    std::string out;
    for (int a : ago) {
      out += std::to_string(clock_.NowUnixNanos() / kSec - a) + " login denied from " + addr + "\n";
    }
    return out;
  }
  static std::string Times(int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line + "\n";
    return out;
  }
  size_t Sanctions(Agent& a, std::string_view value) {
    auto rows = a.store().SanctionsForValue(value);
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->size() : 0;
  }
  // Searches from the newest record back, for messages that may be logged more than once. The
  // pointer leads into records_, so it is good only until records_ is next replaced.
  const log::Record* Last(std::string_view message) {
    records_ = logs_->Records();
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->message == message) return &*it;
    }
    return nullptr;
  }
};

TEST_F(SwapTest, PendingVerdictsAreDecidedAndCountedHitsCarried) {
  auto a = Running();
  ASSERT_TRUE(a);
  // 192.0.2.1 reached the threshold out of order (a verdict waits);
  // 192.0.2.2 is one short; 192.0.2.3 is banned already, and a verdict on
  // it waits too.
  Lines(*a, "auth.log", Times(3, "Failed for root from 192.0.2.3"));
  Lines(*a, "web.log",
        Denied("192.0.2.1", {2, 10, 5}) + Denied("192.0.2.2", {2, 10}) +
            Denied("192.0.2.3", {2, 10, 5}));
  ASSERT_EQ(a->evaluator().PendingCount(), 2u);
  ASSERT_EQ(Sanctions(*a, "192.0.2.1/32"), 0u);
  // Both deciders are alive during the swap, so the new one cannot sit at the old one's address
  // and comparing the pointers tells them apart.
  const sanction::Decider* old = &a->decider();

  ASSERT_TRUE(a->SwapConfig(Reloaded()).has_value());
  EXPECT_NE(&a->decider(), old);
  EXPECT_EQ(Attr(Find("pending verdicts decided before the reload"), "n"), "2");
  EXPECT_EQ(Sanctions(*a, "192.0.2.1/32"), 1u);
  // The waiting verdict was settled by the decider that knew of the ban, so no second row was
  // added. A new decider without that memory would have banned the address again.
  EXPECT_EQ(Sanctions(*a, "192.0.2.3/32"), 1u) << "the old decider forgot its bans";
  // Holds without a further pass, because SwapConfig flushes the enforcer itself.
  EXPECT_TRUE(kernel_.Holds("banned4", "192.0.2.1"));
  EXPECT_EQ(Attr(Find("hits carried across the reload"), "hits"), "2");
  EXPECT_EQ(Attr(Find("configuration reloaded"), "rules"), "2");
  // What the controller link has not drained yet waits in the new one.
  const eval::FlowTable flow = a->evaluator().Flow();
  auto counted = flow.find(eval::FlowKey{"192.0.2.2", false});
  ASSERT_NE(counted, flow.end());
  EXPECT_EQ(counted->second, 2);

  // The new evaluator goes on from the two hits it was handed.
  Lines(*a, "web.log", Denied("192.0.2.2", {20}));
  // The new line is stamped 17 seconds before the moment the first ones were written, and those
  // stand at 2 and 10 seconds before it. That makes three hits within 15 seconds, and since the
  // newest to arrive is the oldest by its stamp, the verdict waits.
  EXPECT_EQ(a->evaluator().PendingCount(), 1u);
  // The new decider took over the bans in force: a fourth attempt of the
  // banned address extends nothing new and bans nothing twice.
  EXPECT_TRUE(a->decider().ActiveFor("192.0.2.3/32", clock_.NowUnixNanos()).has_value());
  Lines(*a, "auth.log", Times(3, "Failed for root from 192.0.2.3"));
  // Three more lines reach the ssh threshold again under the new rules, yet the count stays at one
  // because the ban was inherited.
  EXPECT_EQ(Sanctions(*a, "192.0.2.3/32"), 1u);
  EXPECT_EQ(a->metrics().errors, 0);
}

TEST_F(SwapTest, ARefusedBundleOrBuildLeavesTheOldRulesDetecting) {
  auto a = Running();
  ASSERT_TRUE(a);
  // Applied and noted by hand, without going through the rules or the store, so that the decider's
  // memory alone can answer for this ban after the failed swap.
  ASSERT_TRUE(a->enforcer()
                  .Apply(Ban("198.51.100.9", clock_.NowUnixNanos(), 600),
                         enforce::Moment(std::chrono::nanoseconds(clock_.NowUnixNanos())))
                  .has_value());
  a->decider().Note(Ban("198.51.100.9", clock_.NowUnixNanos(), 600));

  // The group in the regex is never closed, so the pattern cannot compile and the loader has to
  // refuse the bundle.
  dir_.Write("bundle/parsers/broken.yaml",
             "parser: broken\nlog: ssh\nprefilter: x\nregex: 'from (?P<ip>\\S+'\n");
  config::LoadOptions options;
  options.preset_dir = dir_.File("no-presets");
  // Calls the loader directly; the running agent takes no part in this refusal.
  auto refused = LoadReceived(dir_.File("conf"), "r7", dir_.File("bundle"), "on", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with(
      "received configuration r7 refused by this agent's loader:\n" +
      dir_.File("bundle/parsers/broken.yaml")))
      << refused.error().message();

  // A configuration that loads but cannot be built (its report preset
  // names a category the report service does not have) changes nothing,
  // the decider's memory of the bans in force included.
  dir_.Write("conf/reports/default.yaml", "report: default\ncategories: [99]\nsays: guessed\n");
  const config::Config* before = &a->config();
  auto failed = a->SwapConfig(Reloaded());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("agent: report preset \"default\""))
      << failed.error().message();
  // The same object, not merely an equal one: the failed build returned before Install.
  EXPECT_EQ(&a->config(), before);
  EXPECT_EQ(Find("configuration reloaded"), nullptr);
  // The memory of bans is moved to the new decider only late in the swap, after Build has
  // succeeded, so a failed build cannot have emptied it.
  EXPECT_TRUE(a->decider().ActiveFor("198.51.100.9/32", clock_.NowUnixNanos()).has_value());

  // Shows that the old rules still work and not just that they are still in place: three lines
  // make a sanction, and the next pass brings it to the kernel.
  Lines(*a, "auth.log", Times(3, "Failed for root from 192.0.2.5"));
  EXPECT_EQ(Sanctions(*a, "192.0.2.5/32"), 1u);
  clock_.Advance(kSec);
  a->RunPass();
  EXPECT_TRUE(kernel_.Holds("banned4", "192.0.2.5"));
}

TEST_F(SwapTest, ANewPatternIsFollowedFromItsEndAtTheNextRescan) {
  auto a = Running();
  ASSERT_TRUE(a);
  // Written before the swap and long enough for a ban, so reading the file from its start would
  // show up as a sanction on 192.0.2.8.
  dir_.Write("more/a.log", Times(3, "Failed for root from 192.0.2.8"));
  // A third input beside the two of the constructor. The warning expected below depends on that
  // difference in number.
  WriteAgent("  - path: " + dir_.File("more/*.log") + "\n    log: ssh\n");
  ASSERT_TRUE(a->SwapConfig(Reloaded()).has_value());
  EXPECT_NE(Find("log inputs changed in the new configuration — a new pattern is followed from "
                 "now on, its files from their end; any other change takes effect at the next "
                 "restart"),
            nullptr);

  // Moves the clock by the whole rescan interval, so that this pass looks for files matching the
  // new pattern.
  clock_.Advance(kDefaultRescanEvery);
  a->RunPass();
  const std::vector<std::string> paths = a->inputs().Paths();
  EXPECT_NE(std::find(paths.begin(), paths.end(), dir_.File("more/a.log")), paths.end());
  EXPECT_EQ(Attr(Find("watching a new log file"), "from"), "its end");
  const int64_t before = a->metrics().lines_read;
  Lines(*a, "more/a.log", Times(3, "Failed for root from 192.0.2.9"));
  EXPECT_EQ(a->metrics().lines_read, before + 3);
  // The line count above starts only after the rescan pass, so this check is what catches old
  // lines read during that pass.
  EXPECT_EQ(Sanctions(*a, "192.0.2.8/32"), 0u) << "read from its start";
  EXPECT_EQ(Sanctions(*a, "192.0.2.9/32"), 1u);
}

// The controller puts an enforcing machine in detect-only: the rules record
// from the reload on, while the table and the bans in it stay.
TEST_F(SwapTest, DetectOnlyUnderTheControllersStateRecordsAtOnce) {
  auto a = Running();
  ASSERT_TRUE(a);
  // Puts a ban in the kernel while the machine still enforces, to be found untouched after the
  // reload.
  Lines(*a, "auth.log", Times(3, "Failed for root from 192.0.2.10"));
  clock_.Advance(kSec);
  a->RunPass();
  ASSERT_TRUE(kernel_.Holds("banned4", "192.0.2.10"));

  a->ReloadUnderState("detect-only");
  EXPECT_EQ(a->config().agent.state, "detect-only");
  // The configuration says detect-only while the agent's own mode stays as it was at the start;
  // the warning checked next tells the operator of that difference.
  EXPECT_FALSE(a->detect_only());
  EXPECT_EQ(Attr(Find("the machine's state changed in the new configuration — rules follow it "
                      "now, the data plane's mode changes at the next restart"),
                 "state"),
            "detect-only");
  Lines(*a, "auth.log", Times(3, "Failed for root from 192.0.2.11"));
  EXPECT_EQ(Attr(Last("detect"), "target"), "192.0.2.11/32");
  auto rows = a->store().SanctionsForValue("192.0.2.11/32");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // The verdict is still stored in detect-only, marked as not enforced, which keeps it out of the
  // kernel after the pass below.
  EXPECT_FALSE((*rows)[0].enforced);
  clock_.Advance(kSec);
  a->RunPass();
  EXPECT_FALSE(kernel_.Holds("banned4", "192.0.2.11"));
  EXPECT_TRUE(kernel_.Holds("banned4", "192.0.2.10"));
  EXPECT_TRUE(a->decider().ActiveFor("192.0.2.10/32", clock_.NowUnixNanos()).has_value());
}

TEST_F(SwapTest, AReloadThatFailsSaysSoAndKeepsTheRules) {
  struct Case {
    const char* name;
    std::string file, content;
    std::string message;
  };
  // One case fails in the loader, on an unclosed YAML list, and the other loads but fails in
  // Build. They end in different branches of ReloadUnderState and so in different messages.
  const Case cases[] = {
      {"does not load", "conf/rules/ssh.yaml", "rule: ssh\nthreshold: [\n",
       "reading the configuration under the controller's state failed — the rules stay as they "
       "are"},
      {"does not build", "conf/reports/default.yaml",
       "report: default\ncategories: [99]\nsays: guessed\n",
       "applying the controller's state failed — the rules stay as they are"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Running();
    ASSERT_TRUE(a);
    // An empty text stands for a file that was not there, as with the report preset; it decides
    // below between removing the file and writing it back.
    const std::string kept = file::ReadFile(dir_.File(c.file)).value_or("");
    dir_.Write(c.file, c.content);
    const config::Config* before = &a->config();
    a->ReloadUnderState("detect-only");
    // The state asked for differs from the running one, so a reload that took effect even in part
    // would show in this check or the next.
    EXPECT_EQ(&a->config(), before);
    EXPECT_EQ(a->config().agent.state, "on");
    EXPECT_EQ(Attr(Last(c.message), "state"), "detect-only");
    // Every round starts a new agent on the same directory, so a broken file left behind would
    // spoil the next start.
    if (kept.empty()) {
      std::filesystem::remove(dir_.File(c.file));
    } else {
      dir_.Write(c.file, kept);
    }
  }
}

TEST_F(SwapTest, SettingsAreWrittenOnceUntilTheyChange) {
  auto a = Running();
  ASSERT_TRUE(a);
  // Saves an enrolment first, because the controller's state is read back at the end as a field of
  // it.
  ASSERT_TRUE(a->store().SaveEnrolment("web1", "cred", "", "1.0", store::FromUnixSeconds(1)));
  const std::string path = config::MachineFile(StatePath());
  // Reads the file from disk at each call, so the checks see what was written and not what the
  // agent remembers.
  auto machine = [&] {
    config::Machine m;
    EXPECT_TRUE(config::ReadMachine(path, &m).has_value());
    return m;
  };
  control::Settings s;
  s.state = "on";
  s.level = "strict";
  s.enforce_fleet = true;
  s.reporting = "agent";
  s.sync_every = std::chrono::seconds(300);
  s.fleet_batch = 50;

  a->RememberSettings(s);
  const config::Machine first = machine();
  EXPECT_FALSE(first.heard_at.empty());
  config::Machine sent = first;
  // heard_at depends on the moment of writing. It is checked on its own and cleared here, so that
  // the remaining fields can be compared as a whole, among them the 300 seconds turned into
  // "5m0s".
  sent.heard_at.clear();
  EXPECT_EQ(sent, (config::Machine{.state = "on",
                                   .level = "strict",
                                   .offer_fleet = false,
                                   .enforce_fleet = true,
                                   .reporting = "agent",
                                   .sync_every = "5m0s",
                                   .fleet_batch = 50}));
  // Moves the clock so that a second write would carry another heard_at; an equal one proves that
  // the file was left alone.
  clock_.Advance(90 * kSec);
  a->RememberSettings(s);
  EXPECT_EQ(machine().heard_at, first.heard_at) << "unchanged settings rewrote machine.yaml";

  // A state the agent does not know is kept as sent.
  s.state = "sideways";
  s.sync_every = std::chrono::seconds(30);
  a->RememberSettings(s);
  EXPECT_EQ(machine().state, "sideways");
  EXPECT_EQ(machine().sync_every, "30s");
  // The changed settings did cause a write, with the time of this later call.
  EXPECT_NE(machine().heard_at, first.heard_at);
  ASSERT_TRUE(a->store().Commit());
  auto enrolment = a->store().Enrolment();
  ASSERT_TRUE(enrolment.has_value());
  EXPECT_EQ(enrolment->controller_state, "sideways");
}

}  // namespace
}  // namespace korvantile::agent
