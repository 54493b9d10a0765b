#include "internal/agent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "internal/agent/agent_fixture.h"
#include "internal/agent/kernel_testing.h"
#include "internal/agent/log_testing.h"
#include "internal/agent/options_testing.h"
#include "internal/clock/fake_clock.h"
#include "internal/http/test_server.h"
#include "internal/nft/fake_applier.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

using namespace std::chrono_literals;

using testing::Ban;
using testing::kBase;
using testing::kSec;
using testing::LockedKernel;

// Turns the clock's plain nanosecond count into the time point that the enforcer's Apply takes.
enforce::Moment MomentOf(int64_t nanos) { return enforce::Moment(std::chrono::nanoseconds(nanos)); }

// Holds what outlives an agent: its directory, clock and log. The tests keep the agent itself in a
// local variable, so it is gone before these members are.
class AgentTest : public ::testing::Test {
 protected:
  // The log path does not exist, so no test here depends on log lines being read. A test that
  // needs other settings writes the same file again before it starts the agent.
  AgentTest() {
    dir_.Write("conf/agent.yaml", "logs:\n  - path: /nonexistent/auth.log\n    log: ssh\n");
  }

  // The applier is passed as a plain pointer and stays the test's own. Declare it before the
  // agent, so that it is destroyed after it.
  Options Opts(nft::Applier* applier) {
    return agent::testing::TestOptions(dir_, applier, logs_, &clock_);
  }
  // Gives null after a failed start. EXPECT is used because ASSERT cannot leave a function that
  // returns a value; callers therefore check the pointer with ASSERT_TRUE before they use it.
  std::unique_ptr<Agent> StartOk(nft::Applier* applier) {
    auto a = Agent::Start(Opts(applier));
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }
  // Texts in the order of the handler's records, so back() is the last thing the agent said.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const log::Record& r : logs_->Records()) out.push_back(r.message);
    return out;
  }
  // The result points into records_, which the next call replaces. Read what is needed from one
  // record before looking for another; null means no such message.
  const log::Record* Find(std::string_view message) const {
    records_ = logs_->Records();
    return agent::testing::FirstRecord(records_, message);
  }
  static std::string Attr(const log::Record* r, std::string_view key) {
    return agent::testing::AttrText(r, key);
  }
  // Passes a hundredth of a second apart until the restore is done.
  void PassUntilRestored(Agent& a) {
    // A failed ASSERT leaves this helper, not the test that called it. The wait is in real time,
    // because the restore works in the background, while the agent's own clock moves ten
    // milliseconds a try.
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          clock_.Advance(kSec / 100);
          a.RunPass();
          return a.restore_done();
        },
        testutil::kPatience, 5ms));
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_{kBase};
  // Shared with the agent through its options. A test may put a new handler here, but only options
  // built afterwards carry it.
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  // Mutable because the const Find refills it; it keeps the found record alive after Find returns.
  mutable std::vector<log::Record> records_;
};

// Every case departs in one respect from a start that would work, and must be refused with a
// message that names the cause. Only the beginning is compared, as some messages end in text from
// the system.
TEST_F(AgentTest, StartFailures) {
  dir_.Write("broken/agent.yaml", "logs: [\n");
  dir_.Write("blocker", "a file where the state directory would be");
  // A page of x's lacks the header SQLite looks for, hence "file is not a database" in the
  // expected message.
  dir_.Write("damaged/agent.db", std::string(4096, 'x'));
  const std::string damaged = dir_.File("damaged/agent.db");
  dir_.MakeDir("open");
  // Set with chmod, which the umask does not touch, so the directory really is writable by
  // everyone.
  ASSERT_EQ(::chmod(dir_.File("open").c_str(), 0777), 0);
  dir_.Write("badreport/agent.yaml", "logs:\n  - path: /nonexistent/auth.log\n    log: ssh\n");
  dir_.Write("badreport/reports/ssh.yaml",
             "report: ssh\ncategories: [brute-force, 99]\nsays: guessing\n");
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    nft::FakeApplier::Answer nft;
    std::string prefix;
  };
  const Case cases[] = {
      {"no state path", [](Options& o) { o.state_path.clear(); }, {}, "agent: no state path"},
      {"configuration refused",
       [this](Options& o) { o.config_dir = dir_.File("broken"); },
       {},
       "agent: configuration refused:\n" + dir_.File("broken/agent.yaml")},
      {"state directory",
       [this](Options& o) { o.state_path = dir_.File("blocker/state/agent.db"); },
       {},
       "agent: the state file's directory " + dir_.File("blocker/state") + " cannot be made: "},
      {"state directory in a directory every user may write to",
       [this](Options& o) { o.state_path = dir_.File("open/state/agent.db"); },
       {},
       "agent: the state file's directory is refused: " + dir_.File("open") +
           " can be written by every local user — nothing is kept where another user can "
           "redirect it"},
      {"damaged state file",
       [&damaged](Options& o) { o.state_path = damaged; },
       {},
       "agent: the state file " + damaged +
           " is damaged (file is not a database) — move it "
           "aside with its -wal and -shm (mv " +
           damaged + " " + damaged +
           ".damaged); the next "
           "start makes a new, empty one. Until then the kernel keeps the bans in force until "
           "their time-outs; the new file holds none of them, so the agent's start lifts them"},
      {"report preset",
       [this](Options& o) { o.config_dir = dir_.File("badreport"); },
       {},
       "agent: report preset \"ssh\": report category 99 is not one AbuseIPDB defines (1-23)"},
      {"nftables refuses the probe", [](Options&) {},
       [](std::string_view) { return errors::Fail("nft: not here"); },
       "agent: nftables on this machine will not take the agent's table: "},
      {"nftables refuses the table", [](Options&) {},
       [](std::string_view script) -> errors::Status {
         // The probe's script is let through and the first one without that name is refused. The
         // start thus gets past the probe and fails at the step after it.
         if (script.find("korvantile_probe") != std::string_view::npos) return {};
         return errors::Fail("nft: refused");
       },
       "agent: preparing the data plane: nft: refused"},
  };
  for (const Case& c : cases) {
    nft::FakeApplier applier(c.nft);
    Options o = Opts(&applier);
    c.change(o);
    auto a = Agent::Start(o);
    ASSERT_FALSE(a.has_value()) << c.name;
    EXPECT_TRUE(a.error().message().starts_with(c.prefix)) << c.name << ": " << a.error().message();
    // Callers can tell a damaged state file from other failures. The case is recognised by its
    // name, so renaming it means changing this line too.
    EXPECT_EQ(StateFileDamaged(a.error()), std::string_view(c.name) == "damaged state file")
        << c.name;
  }
}

// No state directory is made beforehand: the start has to create it, closed to everyone but its
// owner.
TEST_F(AgentTest, StartsEnrolledAndMakesItsStateDirectory) {
  dir_.Write("conf/agent.yaml",
             "mode: enrolled\ncontroller: https://controller.example\n"
             "logs:\n  - path: /nonexistent/auth.log\n    log: ssh\n");
  LockedKernel kernel;
  auto a = StartOk(&kernel);
  ASSERT_TRUE(a);
  EXPECT_EQ(testutil::TempDir::ModeOf(dir_.File("state")), 0700);
  const log::Record* link = Find("enrolled: talking to the controller");
  EXPECT_EQ(Attr(link, "controller"), "https://controller.example");
  EXPECT_EQ(Attr(link, "received"), dir_.File("state/received"));
  EXPECT_EQ(Attr(Find("loaded"), "inputs"), "1 files, 0 journald");
  // 2 GiB of machine memory: half of it, a line at 1 KiB.
  const log::Record* ceiling = Find("memory ceiling");
  EXPECT_EQ(Attr(ceiling, "limit"), "1.0GB");
  EXPECT_EQ(Attr(ceiling, "source"), "50% of machine memory");
  EXPECT_EQ(Attr(ceiling, "buffered_events"), "1048576");
  EXPECT_NE(Find("restoring enforcement from store in the background"), nullptr);
}

TEST_F(AgentTest, IdleRulesAreOneLineAndAWarningOnlyForTheOperatorsOwn) {
  // An ssh-only machine; the package brings ssh, web and mail rules, the
  // operator wrote one for a database it does not log.
  const auto parser = [](std::string_view name, std::string_view log) {
    // The parsers differ in name and log kind alone, so the log kind is what decides whether a
    // rule is idle.
    return "parser: " + std::string(name) + "\nlog: " + std::string(log) +
           "\nprefilter: 'x'\nregex: '^x (?P<ip>\\S+)$'\n";
  };
  const auto rule = [](std::string_view name, std::string_view parser) {
    return "rule: " + std::string(name) + "\nparsers: [" + std::string(parser) +
           "]\nthreshold: 3/10m\nban: p\nreport: none\n";
  };
  dir_.Write("presets/policies/p.yaml", "policy: p\ndurations: [1h]\nports: all\n");
  dir_.Write("presets/parsers/ssh-x.yaml", parser("ssh-x", "ssh"));
  dir_.Write("presets/parsers/web-x.yaml", parser("web-x", "http"));
  dir_.Write("presets/parsers/mail-x.yaml", parser("mail-x", "mail"));
  dir_.Write("presets/rules/ssh.yaml", rule("ssh", "ssh-x"));
  dir_.Write("presets/rules/web.yaml", rule("web", "web-x"));
  dir_.Write("presets/rules/mail.yaml", rule("mail", "mail-x"));
  dir_.Write("conf/parsers/db-x.yaml", parser("db-x", "mysql"));
  dir_.Write("conf/rules/db.yaml", rule("db", "db-x"));
  LockedKernel kernel;
  // Built by hand rather than with StartOk, since the preset directory has to be set first.
  Options o = Opts(&kernel);
  o.preset_dir = dir_.File("presets");
  auto a = Agent::Start(o);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  std::vector<std::string> idle;
  for (const log::Record& r : logs_->Records()) {
    // Idle parsers must not be reported on their own as well; the line about their rules is
    // enough.
    EXPECT_EQ(r.message.find("parsers are idle"), std::string::npos) << r.message;
    if (r.message.find(" idle here") == std::string::npos) continue;
    idle.push_back(std::string(r.level == log::kWarn ? "WARN " : "INFO ") + r.message + " " +
                   Attr(&r, "rules"));
  }
  // The configuration's one input is of kind ssh, so the ssh rule appears nowhere. The two idle
  // preset rules share one record; the operator's own gets the warning.
  EXPECT_EQ(idle, (std::vector<std::string>{
                      "INFO rules idle here — no log of their kind on this machine mail, web",
                      "WARN rules of yours idle here — no log of their kind on this machine, "
                      "they never fire db",
                  }));
}

// The presets copied into the configuration directory replace them all:
// one line with the count, the names only at debug level.
TEST_F(AgentTest, PresetsCopiedIntoTheConfigurationAreOneLine) {
  // Both directories get the same two policies, so each preset has a counterpart. An identical
  // copy counts as a replacement too, which makes the expected count 2.
  for (std::string_view root : {"presets", "conf"}) {
    dir_.Write(std::string(root) + "/policies/p.yaml", "policy: p\ndurations: [1h]\nports: all\n");
    dir_.Write(std::string(root) + "/policies/q.yaml", "policy: q\ndurations: [2h]\nports: all\n");
  }
  LockedKernel kernel;
  Options o = Opts(&kernel);
  o.preset_dir = dir_.File("presets");
  auto a = Agent::Start(o);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  std::vector<std::string> lines;
  for (const log::Record& r : logs_->Records()) {
    if (r.message.find("replace") == std::string::npos) continue;
    lines.push_back(std::string(r.level == log::kDebug  ? "DEBUG "
                                : r.level == log::kInfo ? "INFO "
                                                        : "? ") +
                    r.message + " " + Attr(&r, "replaced"));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DEBUG policy p: yours replaces the one this package ships <none>",
                       "DEBUG policy q: yours replaces the one this package ships <none>",
                       "INFO presets of this package replaced by yours — each named at log level "
                       "debug 2",
                   }));
}

// Write permission for group or others is taken away, with a warning. Read permission alone is
// left as it is, and so is a directory with the sticky bit, though that one is warned about.
TEST_F(AgentTest, AStateDirectoryOthersMayWriteToIsNarrowed) {
  struct Case {
    const char* name;
    mode_t mode;
    mode_t after;
    std::string said;  // the start of the one warning, empty for none
  };
  const Case cases[] = {
      {"open", 0777, 0700, "the state directory holds the controller's credential; narrowed to "},
      {"group-writable", 0770, 0700, "the state directory holds the controller's credential; "},
      {"readable", 0755, 0755, ""},
      {"owner-only", 0700, 0700, ""},
      {"shared", 01777, 01777, "the state directory " + dir_.File("shared") + " is shared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.MakeDir(c.name);
    const std::string dir = dir_.File(c.name);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    // A fresh log for each case, set before Opts copies the pointer; otherwise the warnings of
    // earlier cases would be counted again.
    logs_ = std::make_shared<log::MemoryHandler>();
    LockedKernel kernel;
    Options o = Opts(&kernel);
    o.state_path = dir + "/agent.db";
    auto a = Agent::Start(o);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    // The mask keeps the sticky bit in the comparison, so 01777 is not mistaken for 0777.
    EXPECT_EQ(testutil::TempDir::ModeOf(dir) & 07777, static_cast<int>(c.after));
    int said = 0;
    for (const log::Record& r : logs_->Records()) {
      // Both kinds of warning, narrowed and shared, begin with these words, so one counter covers
      // them.
      if (!r.message.starts_with("the state directory")) continue;
      ++said;
      EXPECT_EQ(r.level, log::kWarn);
      EXPECT_TRUE(r.message.starts_with(c.said)) << r.message;
    }
    // This count is what checks the silent cases: an empty prefix matches every message, so the
    // test above would let a stray warning pass.
    EXPECT_EQ(said, c.said.empty() ? 0 : 1);
    if (c.mode == 0777) {
      EXPECT_NE(Find("the state directory holds the controller's credential; narrowed to "
                     "owner-only: " +
                     dir + " (was 0777)"),
                nullptr);
    }
  }
}

// No pass is run here: the ban is put straight into the store and the hook sender is woken by
// hand, so the delivery does not hang on the main loop.
TEST_F(AgentTest, PostsNewBansToItsHooks) {
  std::mutex mu;
  std::vector<std::string> bodies;  // guarded by mu
  // Declared after the mutex and the list its handler refers to, so the server is gone before they
  // are. The agent comes later still and is destroyed first.
  http::testing::TestServer receiver(nullptr);
  receiver.server().Post("/hook", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    bodies.push_back(req.body);
  });
  ASSERT_TRUE(receiver.Start());
  dir_.Write("conf/agent.yaml",
             "logs:\n  - path: /nonexistent/auth.log\n    log: ssh\nhooks:\n"
             "  - url: " +
                 receiver.url() + "/hook\n");
  LockedKernel kernel;
  auto a = StartOk(&kernel);
  ASSERT_TRUE(a);
  EXPECT_EQ(Attr(Find("posting bans to hooks"), "hooks"), "1");
  ASSERT_TRUE(a->store().AddSanction(Ban("192.0.2.7", clock_.NowUnixNanos(), 600)).has_value());
  a->senders().hook_wake();
  size_t got = 0;
  (void)testutil::Eventually(
      [&] {
        // The handler runs on the server's thread, so the list is read under the lock. The size is
        // copied out for the check made once the wait is over.
        std::lock_guard lock(mu);
        got = bodies.size();
        return got > 0;
      },
      testutil::kPatience);
  ASSERT_EQ(got, 1u);
  std::lock_guard lock(mu);
  EXPECT_NE(bodies[0].find("\"address\":\"192.0.2.7/32\""), std::string::npos) << bodies[0];
}

TEST_F(AgentTest, DetectOnlyRunsNoNft) {
  dir_.Write("conf/agent.yaml",
             "state: detect-only\nlogs:\n  - path: /nonexistent/auth.log\n    log: ssh\n");
  nft::FakeApplier applier;
  auto a = StartOk(&applier);
  ASSERT_TRUE(a);
  // With nothing to restore into a kernel, the restore counts as done before the first pass.
  EXPECT_TRUE(a->restore_done());
  // Thirty passes of 0.2 s make six seconds, enough for the two-second housekeeping to come round
  // several times.
  for (int i = 0; i < 30; ++i) {
    clock_.Advance(kSec / 5);
    a->RunPass();
  }
  a->StopSequence();
  // Checked after the stop, so the stop sequence may not run a script either.
  EXPECT_TRUE(applier.scripts.empty());
  EXPECT_NE(Find("detect-only: every rule records what it would do, nothing is enforced and "
                 "nftables is not touched"),
            nullptr);
}

TEST_F(AgentTest, IdleBatchCommitsOnceASecondAndShrinks) {
  nft::FakeApplier applier;
  dir_.Write("conf/agent.yaml",
             "state: detect-only\nlogs:\n  - path: /nonexistent/auth.log\n    log: ssh\n");
  auto a = StartOk(&applier);
  ASSERT_TRUE(a);
  std::vector<int64_t> sizes;
  for (int i = 0; i < 30; ++i) {
    clock_.Advance(kSec / 5);
    a->RunPass();
    // A batch no longer open after a pass means that pass committed. At 0.2 s a step this is every
    // fifth pass, so thirty passes give six sizes.
    if (!a->store().InBatch()) sizes.push_back(a->batch_size());
  }
  // One commit a second over six seconds; commits take no time here.
  EXPECT_EQ(sizes, (std::vector<int64_t>{500, 250, 125, 125, 125, 125}));
}

TEST_F(AgentTest, RestoresBansAtStartAndStopsInOrder) {
  {
    // The store lives in a block of its own, so it is closed before the agent opens the same file.
    dir_.MakeDir("state");
    auto s = store::Store::Open(dir_.File("state/agent.db"));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->AddSanction(Ban("198.51.100.7", kBase, 3600)).has_value());
    ASSERT_TRUE(s->AddSanction(Ban("198.51.100.8", kBase, -30)).has_value());  // over
  }
  LockedKernel kernel;
  auto a = StartOk(&kernel);
  ASSERT_TRUE(a);
  PassUntilRestored(*a);
  EXPECT_TRUE(kernel.Holds("banned4", "198.51.100.7"));
  EXPECT_FALSE(kernel.Holds("banned4", "198.51.100.8"));
  // Two sanctions were stored, but the one that ended 30 s before the start is neither sent to the
  // kernel nor counted.
  EXPECT_EQ(Attr(Find("enforcement restored"), "bans"), "1");
  EXPECT_TRUE(a->decider().ActiveFor("198.51.100.7/32", clock_.NowUnixNanos()).has_value());

  // A ban written while the batch is open reaches the state file and the
  // kernel at stop, before the hits are saved and the last line is said.
  clock_.Advance(kSec / 5);
  a->RunPass();
  ASSERT_TRUE(a->store().InBatch());
  ASSERT_TRUE(a->enforcer().Apply(Ban("203.0.113.9", kBase, 600), MomentOf(clock_.NowUnixNanos())));
  a->StopSequence();
  EXPECT_TRUE(kernel.Holds("banned4", "203.0.113.9"));
  // Only the snapshot's existence matters here, not which mode it has.
  EXPECT_GE(testutil::TempDir::ModeOf(dir_.File("state/hits.snapshot")), 0);
  EXPECT_EQ(Messages().back(),
            "agent stopping — enforcement stays with the kernel, the hits are on disk");
  // The agent is destroyed first, so the read-only view shows what is on disk and nothing an open
  // agent might still hold.
  a.reset();
  auto view = store::Store::OpenReadOnly(dir_.File("state/agent.db"));
  ASSERT_TRUE(view.has_value());
  auto rows = view->SanctionsForValue("203.0.113.9/32");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(AgentTest, APassRunsAtMostSixteenRequests) {
  nft::FakeApplier applier;
  auto a = StartOk(&applier);
  ASSERT_TRUE(a);
  int ran = 0;
  // Each request queues another while there is room: the pass still stops at 16.
  std::function<void()> request = [&] {
    ++ran;
    (void)a->requests().TryPush(request);
  };
  for (size_t i = 0; i < kRequestQueueSize; ++i)
    ASSERT_EQ(a->requests().TryPush(request), queue::PushResult::kOk);
  a->RunPass();
  // The queue starts full. Each of the 16 requests run frees one place and fills it again, so the
  // queue is full at the end and only the limit can have stopped the pass.
  EXPECT_EQ(ran, kRequestsPerPass);
  EXPECT_EQ(a->requests().size(), kRequestQueueSize);
}

TEST_F(AgentTest, ServeRunsRequestsAtOnceAndStopsOnTheToken) {
  nft::FakeApplier applier;
  Options o = Opts(&applier);
  // Without the fake clock time passes by itself, as Serve needs, since nobody here moves it
  // forward.
  o.clock = nullptr;
  // Ten milliseconds.
  o.poll_interval_nanos = 10'000'000;
  auto started = Agent::Start(o);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Agent& a = **started;
  std::stop_source stop;
  std::thread loop([&] { a.Serve(stop.get_token()); });
  std::promise<std::thread::id> where;
  // The request reports the thread it runs on; comparing that with the loop's thread shows it was
  // not run by the caller of TryPush.
  ASSERT_EQ(a.requests().TryPush([&] { where.set_value(std::this_thread::get_id()); }),
            queue::PushResult::kOk);
  auto ran_on = where.get_future();
  ASSERT_EQ(ran_on.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran_on.get(), loop.get_id());
  stop.request_stop();
  // The loop uses the agent by reference, so it must end before the agent is destroyed. Joining
  // also ensures the last message has been written.
  loop.join();
  // The test never calls StopSequence, so this message shows that Serve goes through the stop on
  // its own.
  EXPECT_EQ(Messages().back(),
            "agent stopping — enforcement stays with the kernel, the hits are on disk");
}

// A commit that fails for real (the file may not grow) loses nothing: the
// ban written in its batch reaches the kernel all the same, the decider
// keeps it, and the state file takes it, with its id, once it can.
TEST_F(AgentTest, AFailedCommitStillEnforcesAndStoresTheBanLater) {
  LockedKernel kernel;
  auto a = StartOk(&kernel);
  ASSERT_TRUE(a);
  PassUntilRestored(*a);
  clock_.Advance(2 * kSec);
  a->RunPass();  // commits: the batch is fresh

  const int64_t now = clock_.NowUnixNanos();
  struct stat st {};
  // The write-ahead log's present size becomes the limit below: the next commit has to make that
  // file longer and cannot.
  ASSERT_EQ(::stat(dir_.File("state/agent.db-wal").c_str(), &st), 0);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal kills a process that writes past its file size limit. Ignored, it
  // leaves the write to fail with an error, which the store can report.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  int64_t id = 0;
  // Run as a request, the ban and the limit both fall inside the pass, after its batch is open and
  // before its commit.
  ASSERT_TRUE(a->requests().TryPush([&] {
    store::Sanction s = Ban("203.0.113.50", now, 600);
    auto applied = a->enforcer().Apply(s, MomentOf(now));
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    s.id = id = *applied;
    // The decider is told of the ban with the id the enforcer gave, the id the stored row must
    // have later.
    a->decider().Note(s);
    // From here on no file of this process may grow.
    struct rlimit tight = old;
    // Only the soft limit is lowered. The hard one stays, so the old value can be put back without
    // privileges.
    tight.rlim_cur = static_cast<rlim_t>(st.st_size);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  }) == queue::PushResult::kOk);
  // Nothing between this pass and the two restores below can leave the test; a tight limit left
  // behind would break every later test in the process.
  a->RunPass();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  // Guards the test's own premise: had the commit succeeded, the checks that follow would prove
  // nothing.
  ASSERT_NE(Find("committing decisions failed"), nullptr) << "the commit did not fail";
  const log::Record* kept =
      Find("decisions not stored yet, will retry — the kernel enforces their bans meanwhile");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Attr(kept, "bans"), "1");
  EXPECT_EQ(a->metrics().errors, 1);

  EXPECT_TRUE(kernel.Holds("banned4", "203.0.113.50"));
  EXPECT_TRUE(a->decider().ActiveFor("203.0.113.50/32", now).has_value());
  auto rows = a->store().SanctionsForValue("203.0.113.50/32");
  ASSERT_TRUE(rows.has_value());
  // The failed batch left no row, although the kernel and the decider both have the ban by now.
  EXPECT_TRUE(rows->empty());

  // The next try comes after its pause, in a batch of its own pass.
  clock_.Advance(kRetryKeptEvery);
  a->RunPass();
  clock_.Advance(2 * kSec);
  a->RunPass();
  const log::Record* stored = Find("decisions stored — the state file took what was kept for it");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Attr(stored, "bans"), "1");
  rows = a->store().SanctionsForValue("203.0.113.50/32");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  // The row gets the id handed out before the failure, so what the decider noted still points to
  // it.
  EXPECT_EQ(rows->front().id, id);
  EXPECT_TRUE(kernel.Holds("banned4", "203.0.113.50"));
  // Nothing is left waiting for another try.
  EXPECT_EQ(a->store().Carried().writes, 0);
}

}  // namespace
}  // namespace korvantile::agent
