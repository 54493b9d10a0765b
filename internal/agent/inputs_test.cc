#include "internal/agent/inputs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/options_testing.h"
#include "internal/clock/fake_clock.h"
#include "internal/eval/test_support.h"
#include "internal/nft/fake_applier.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agent {
namespace {

using namespace std::chrono_literals;
using eval::testing::kBase;
using eval::testing::kSec;
using eval::testing::MakeRule;

// Lines the parsers of "ssh" read: "<unix seconds> fail user=U from IP
// [target=T]"; a second parser matches every fail line too, and "quiet"
// lines are read by a parser no rule weighs. "sshd" reads journal lines.
std::vector<config::Parser> Parsers() {
  std::vector<config::Parser> out;
  auto add = [&](std::string name, std::string category, std::string pattern,
                 std::string time_field = "") {
    config::Parser p;
    p.name = std::move(name);
    p.category = std::move(category);
    p.pattern = std::move(pattern);
    p.time_field = std::move(time_field);
    if (!p.time_field.empty()) p.time_format = "unix";
    out.push_back(std::move(p));
  };
  add("fail", "ssh",
      R"(^(?P<ts>\d+) fail user=(?P<user>\S*) from (?P<ip>\S+)(?: target=(?P<target>\S+))?$)",
      "ts");
  add("fail-also", "ssh", R"(fail user=\S* from (?P<ip>\S+))");
  add("quiet", "ssh", R"(^(?P<ts>\d+) quiet from (?P<ip>\S+))", "ts");
  add("jfail", "sshd", R"(Failed password for (?P<user>\S+) from (?P<ip>\S+))");
  return out;
}

// A line of "ssh" stamped `age` before the base time.
std::string Fail(std::string_view ip, int64_t age = 0, std::string_view user = "root") {
  return std::to_string((kBase - age) / kSec) + " fail user=" + std::string(user) + " from " +
         std::string(ip) + "\n";
}

config::LogInput FileInput(std::string path, std::string category = "ssh") {
  config::LogInput in;
  in.path = std::move(path);
  in.category = std::move(category);
  return in;
}

class InputsTest : public ::testing::Test {
 protected:
  InputsTest() {
    engine_.emplace(std::move(*parse::Engine::New(Parsers())));
    // Every fail line of a new address triggers at once, so each event can
    // be seen in its trigger's evidence.
    eval::Options o;
    o.clock = &clock_;
    evaluator_ = std::move(*eval::Evaluator::New(
        {MakeRule("r", {"1/60s"}, {"fail"}), MakeRule("also", {"1000/60s"}, {"fail-also"}),
         MakeRule("j", {"1/60s"}, {"jfail"})},
        std::move(o)));
  }

  Inputs& Make(std::vector<config::LogInput> logs, JournalSource journal = {},
               std::function<void()> wake = {},
               size_t max_files = std::numeric_limits<size_t>::max()) {
    cfg_.agent.log_inputs = std::move(logs);
    inputs_ = std::make_unique<Inputs>(log::Logger(logs_), clock_, index_, metrics_,
                                       std::move(journal), std::move(wake), max_files);
    return *inputs_;
  }
  // A main-loop pass, by default past the followers' idle wait.
  void Pass(int64_t advance = 3 * kSec) {
    clock_.Advance(advance);
    const Inputs::Judge judge{*engine_, *evaluator_,
                              [this](std::vector<eval::Trigger> t, int64_t now) {
                                for (eval::Trigger& one : t) {
                                  EXPECT_EQ(now, clock_.NowUnixNanos());
                                  triggered_.push_back(std::move(one));
                                }
                              }};
    inputs_->PollAttribution(false);
    inputs_->ReadFiles(clock_.NowUnixNanos(), judge);
    inputs_->DrainJournals(clock_.NowUnixNanos(), judge);
  }
  // The addresses of the lines evaluated so far, in order.
  std::vector<std::string> Seen() const {
    std::vector<std::string> out;
    for (const eval::Trigger& t : triggered_) {
      for (const eval::Event& e : t.evidence) out.emplace_back(e.fields.Get("ip"));
    }
    return out;
  }
  void Append(std::string_view rel, std::string_view text) const {
    std::ofstream(dir_.File(rel), std::ios::app) << text;
  }
  int Count(std::string_view message) const {
    int n = 0;
    for (const log::Record& r : logs_->Records()) n += r.message == message ? 1 : 0;
    return n;
  }
  std::string Attr(std::string_view message, std::string_view key) const {
    for (const log::Record& r : logs_->Records()) {
      if (r.message != message) continue;
      for (const log::Attr& a : r.attrs) {
        if (a.key == key) return a.value.text();
      }
    }
    return "<none>";
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_{kBase};
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  attrib::Index index_;
  Metrics metrics_;
  std::optional<parse::Engine> engine_;
  std::unique_ptr<eval::Evaluator> evaluator_;
  config::Config cfg_;
  std::unique_ptr<Inputs> inputs_;
  std::vector<eval::Trigger> triggered_;
};

TEST_F(InputsTest, WhereEachFileStartsReading) {
  dir_.Write("present.log", Fail("192.0.2.1"));
  dir_.Write("sites/a/access.log", Fail("192.0.2.2"));
  dir_.MakeDir("empty");
  Inputs& in = Make({FileInput(dir_.File("present.log")), FileInput(dir_.File("missing.log")),
                     FileInput(dir_.File("sites/{target}/access.log")),
                     FileInput(dir_.File("empty/*.log"))});
  in.Start(cfg_, nullptr);
  EXPECT_EQ(Attr("log input pattern", "files"), "1");
  EXPECT_EQ(Attr("log input pattern matches no file yet", "pattern"), dir_.File("empty/*.log"));
  EXPECT_EQ(Attr("log file does not exist — it is followed from its first line once it appears",
                 "path"),
            dir_.File("missing.log"));
  Pass();
  EXPECT_TRUE(Seen().empty()) << "lines written before the start are never read";

  Append("present.log", Fail("192.0.2.11"));
  Append("sites/a/access.log", Fail("192.0.2.12"));
  dir_.Write("missing.log", Fail("192.0.2.13"));
  dir_.Write("sites/b/access.log", Fail("192.0.2.14"));
  dir_.Write("empty/late.log", Fail("192.0.2.15"));
  in.Rescan(cfg_);
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.11", "192.0.2.13", "192.0.2.12",
                                              "192.0.2.14", "192.0.2.15"}));
  EXPECT_EQ(Count("watching a new log file"), 2);
  EXPECT_EQ(Attr("watching a new log file", "from"), "its start");
  // The placeholder names each file's target.
  EXPECT_EQ(triggered_[3].evidence[0].fields.Get("target"), "b");
  EXPECT_EQ(metrics_.lines_read, 5);
}

// Marked first thing at the start, a file is read from where it stood
// then, whatever the rest of the start took: a line appended meanwhile is
// read, and so is a file made, or put in another's place, meanwhile.
TEST_F(InputsTest, MarkedAtTheStartWhatIsWrittenWhileStartingIsRead) {
  dir_.Write("auth.log", Fail("192.0.2.1"));
  dir_.Write("sites/a/access.log", Fail("192.0.2.2"));
  dir_.Write("rotated.log", Fail("192.0.2.3"));
  Inputs& in = Make({FileInput(dir_.File("auth.log")),
                     FileInput(dir_.File("sites/{target}/access.log")),
                     FileInput(dir_.File("rotated.log"))});
  in.Mark(cfg_);
  // While the state file opens and the table is rebuilt:
  Append("auth.log", Fail("192.0.2.11"));
  dir_.Write("sites/b/access.log", Fail("192.0.2.12"));
  ASSERT_EQ(std::rename(dir_.File("rotated.log").c_str(), dir_.File("rotated.log.1").c_str()), 0);
  dir_.Write("rotated.log", Fail("192.0.2.13"));
  Append("sites/a/access.log", Fail("192.0.2.14"));
  in.Start(cfg_, nullptr);
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.11", "192.0.2.14", "192.0.2.12",
                                              "192.0.2.13"}));
}

// Symbolic links and a hard link elsewhere to one followed file, found by a
// pattern and a plain path: its lines are read once, under the first name
// read, and each other name is said once at debug.
TEST_F(InputsTest, OneFileUnderManyNamesIsReadOnce) {
  dir_.Write("sites/victim/logs/access.log", "");
  dir_.MakeDir("sites/alice/logs");
  for (const char* name : {"v1.log", "v2.log", "v3.log"}) {
    ASSERT_EQ(::symlink(dir_.File("sites/victim/logs/access.log").c_str(),
                        dir_.File(std::string("sites/alice/logs/") + name).c_str()),
              0);
  }
  dir_.MakeDir("elsewhere");
  ASSERT_EQ(::link(dir_.File("sites/victim/logs/access.log").c_str(),
                   dir_.File("elsewhere/access.log").c_str()),
            0);
  Inputs& in = Make({FileInput(dir_.File("sites/*/logs/*.log")),
                     FileInput(dir_.File("elsewhere/access.log"))});
  in.Start(cfg_, nullptr);
  EXPECT_EQ(in.Paths().size(), 5u);
  Pass();
  for (int i = 0; i < 3; ++i) {
    Append("sites/victim/logs/access.log", Fail("192.0.2.1"));
    Pass();
  }
  Append("elsewhere/access.log", Fail("192.0.2.2"));
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.1", "192.0.2.1", "192.0.2.1",
                                              "192.0.2.2"}));
  EXPECT_EQ(metrics_.lines_read, 4);
  const char* held = "log file already followed under another name — its lines are read there once";
  EXPECT_EQ(Count(held), 4);
  EXPECT_EQ(Attr(held, "followed"), dir_.File("sites/alice/logs/v1.log"));
}

// Past the bound, a pattern's files are not followed: one warning names the
// pattern and the bound, the files followed are read, and a file followed
// later in its place starts at its end.
TEST_F(InputsTest, FilesPastTheBoundAreNotFollowedAndSaidOnce) {
  dir_.Write("auth.log", "");
  for (int i = 0; i < 5; ++i) dir_.Write("flood/f" + std::to_string(i) + ".log", "");
  Inputs& in = Make({FileInput(dir_.File("auth.log")), FileInput(dir_.File("flood/*.log"))}, {},
                    {}, /*max_files=*/3);
  in.Start(cfg_, nullptr);
  EXPECT_EQ(in.Paths().size(), 3u);
  const char* bound =
      "log files past the bound are not followed — each holds an open file, and the rest are "
      "kept for enforcement and the state file; raise the agent's open-file limit (LimitNOFILE) "
      "to follow more";
  EXPECT_EQ(Count(bound), 1);
  EXPECT_EQ(Attr(bound, "pattern"), dir_.File("flood/*.log"));
  EXPECT_EQ(Attr(bound, "bound"), "3");
  EXPECT_EQ(Attr(bound, "not_followed"), "3");
  Pass();
  Append("auth.log", Fail("192.0.2.1"));
  dir_.Write("flood/new.log", Fail("192.0.2.2"));
  in.Rescan(cfg_);
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(Count(bound), 1) << "said once";
  // Room again: the next file is followed from its end.
  ASSERT_EQ(std::remove(dir_.File("flood/f0.log").c_str()), 0);
  in.Rescan(cfg_);  // dropped
  EXPECT_EQ(in.Paths().size(), 2u);
  in.Rescan(cfg_);  // the directory unchanged since, but a file left out
  EXPECT_EQ(in.Paths().size(), 3u);
  EXPECT_EQ(Attr("watching a new log file", "from"), "its end");
}

// A process whose descriptors ran out: the files that cannot be opened are
// said in one line, not one per file, retry at their idle interval, and
// one line says when every file opens again.
TEST_F(InputsTest, RunningOutOfDescriptorsIsSaidOnceForAllFiles) {
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) dir_.Write("logs/f" + std::to_string(i) + ".log", "");
  Inputs& in = Make({FileInput(dir_.File("logs/*.log"))});
  in.Start(cfg_, nullptr);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int open = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) open += e.is_symlink();
  struct rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(open + 5);  // the listing's descriptor gone again
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Pass();
  Pass();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  const char* out = "log files cannot be opened, no descriptor is left — will keep trying; said "
                    "once for every file that lacks one";
  EXPECT_EQ(Count(out), 1);
  EXPECT_EQ(Count("tail failed — will keep trying"), 0);
  EXPECT_GE(metrics_.errors, kFiles) << "counted at every failed read";
  Pass();
  EXPECT_EQ(Count("log files open again — descriptors are left"), 1);
  EXPECT_EQ(Count("tail recovered"), 0);
  Append("logs/f19.log", Fail("192.0.2.1"));
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.1"}));
}

TEST_F(InputsTest, PatternFirstMetAtARescanStartsAtTheEndOfItsFiles) {
  dir_.Write("old/a.log", Fail("192.0.2.1"));
  Inputs& in = Make({});
  in.Start(cfg_, nullptr);
  EXPECT_EQ(Count("no log inputs declared — the agent enforces but sees nothing"), 1);
  // A configuration swap adds the pattern: what its files held is passed over.
  cfg_.agent.log_inputs = {FileInput(dir_.File("old/*.log"))};
  in.Rescan(cfg_);
  EXPECT_EQ(Attr("watching a new log file", "from"), "its end");
  Pass();
  Append("old/a.log", Fail("192.0.2.2"));
  dir_.Write("old/b.log", Fail("192.0.2.3"));
  in.Rescan(cfg_);
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
}

TEST_F(InputsTest, ResumesAtTheReplayPositionWhileItFitsTheFile) {
  dir_.Write("same.log", Fail("192.0.2.1") + Fail("192.0.2.2"));
  dir_.Write("short.log", Fail("192.0.2.3"));
  dir_.Write("other.log", Fail("192.0.2.4"));
  struct stat same {
  }, other{};
  ASSERT_EQ(::stat(dir_.File("same.log").c_str(), &same), 0);
  ASSERT_EQ(::stat(dir_.File("other.log").c_str(), &other), 0);
  const int64_t first = static_cast<int64_t>(Fail("192.0.2.1").size());
  replay::Report report;
  report.file_pos[dir_.File("same.log")] = {{same.st_dev, same.st_ino}, first};
  report.file_pos[dir_.File("short.log")] = {{0, 0}, 1 << 20};  // beyond its size
  // A position taken in another file (the one rotated away since).
  report.file_pos[dir_.File("other.log")] = {{same.st_dev, same.st_ino}, first};
  report.cursors["ssh.service"] = "c9";
  Inputs& in = Make({FileInput(dir_.File("same.log")), FileInput(dir_.File("short.log")),
                     FileInput(dir_.File("other.log"))});
  in.Start(cfg_, &report);
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.2", "192.0.2.3", "192.0.2.4"}));
}

TEST_F(InputsTest, RotationAndTruncationLoseNoLine) {
  dir_.Write("auth.log", "");
  Inputs& in = Make({FileInput(dir_.File("auth.log"))});
  in.Start(cfg_, nullptr);
  Pass();
  Append("auth.log", Fail("192.0.2.1"));
  Pass();
  // Renamed away with a last line, a new file made in its place.
  Append("auth.log", Fail("192.0.2.2"));
  ASSERT_EQ(std::rename(dir_.File("auth.log").c_str(), dir_.File("auth.log.1").c_str()), 0);
  dir_.Write("auth.log", Fail("192.0.2.3"));
  Pass();
  // Copied and truncated in place, then written again.
  std::filesystem::copy_file(dir_.File("auth.log"), dir_.File("auth.log.2"));
  ASSERT_EQ(::truncate(dir_.File("auth.log").c_str(), 0), 0);
  Pass();
  Append("auth.log", Fail("192.0.2.4"));
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}));
}

TEST_F(InputsTest, VanishedFileIsDroppedAndFollowedAgainFromItsStart) {
  dir_.Write("logs/a.log", "");
  dir_.Write("logs/b.log", "");
  dir_.Write("plain.log", "");
  dir_.Write("loop/x/b.log", "");
  Inputs& in = Make({FileInput(dir_.File("logs/*.log")), FileInput(dir_.File("plain.log")),
                     FileInput(dir_.File("loop/*/b.log"))});
  in.Start(cfg_, nullptr);
  ASSERT_EQ(in.Paths().size(), 4u);
  ASSERT_EQ(std::remove(dir_.File("logs/a.log").c_str()), 0);
  ASSERT_EQ(std::remove(dir_.File("plain.log").c_str()), 0);
  // A file whose status query fails for another reason than absence stays.
  std::filesystem::remove_all(dir_.File("loop/x"));
  ASSERT_EQ(::symlink("x", dir_.File("loop/x").c_str()), 0);
  in.Rescan(cfg_);
  EXPECT_EQ(in.Paths(), (std::vector<std::string>{dir_.File("logs/b.log"), dir_.File("plain.log"),
                                                  dir_.File("loop/x/b.log")}));
  EXPECT_EQ(Attr("log file is gone — no longer watching it", "input"), dir_.File("logs/a.log"));
  EXPECT_EQ(Attr("log file is gone — no longer watching it", "pattern"), dir_.File("logs/*.log"));

  dir_.Write("logs/a.log", Fail("192.0.2.1"));
  in.Rescan(cfg_);
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(Attr("watching a new log file", "from"), "its start");
}

TEST_F(InputsTest, AttributionLogFillsTheIndexOnly) {
  dir_.Write("access.log", "");
  dir_.Write("other.log", "");
  config::LogInput access = FileInput(dir_.File("access.log"), "web");
  access.attribution = R"($time_iso8601 $remote_addr $remote_port "$request")";
  config::LogInput refused = FileInput(dir_.File("other.log"));
  refused.attribution = "$remote_addr only";
  Inputs& in = Make({access, refused});
  in.Start(cfg_, nullptr);
  EXPECT_EQ(Attr("attribution log format refused", "input"), dir_.File("other.log"));
  Pass();

  const std::string stamp = timefmt::FormatRFC3339(kBase / kSec);
  Append("access.log", stamp + " 192.0.2.7 51234 \"GET /login HTTP/1.1\"\nnot a line\n");
  // A refused format leaves an ordinary input of its category.
  Append("other.log", Fail("192.0.2.8"));
  Pass();
  const auto found = index_.Lookup("192.0.2.7", kBase / kSec, "GET", "/login", "");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->port, 51234);
  EXPECT_EQ(index_.Entries(), 1u);
  EXPECT_EQ(metrics_.lines_read, 1) << "attribution lines are not counted";
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.8"}));

  // Read at once, past the idle wait, when evidence asks for it.
  Append("access.log", stamp + " 192.0.2.9 40000 \"GET /x HTTP/1.1\"\n");
  in.PollAttribution(true);
  EXPECT_TRUE(index_.Lookup("192.0.2.9", kBase / kSec, "GET", "/x", "").has_value());
}

TEST_F(InputsTest, HitsCountLinesNotParsers) {
  dir_.Write("auth.log", "");
  Inputs& in = Make({FileInput(dir_.File("auth.log"))});
  in.Start(cfg_, nullptr);
  Pass();
  const std::string quiet = std::to_string(kBase / kSec) + " quiet from 192.0.2.9\n";
  Append("auth.log", Fail("192.0.2.1") + quiet + "nothing to see\n" + Fail("192.0.2.2"));
  Pass();
  EXPECT_EQ(metrics_.lines_read, 4);
  const size_t texts = (Fail("192.0.2.1").size() - 1) + (quiet.size() - 1) +
                       std::string("nothing to see").size() + (Fail("192.0.2.2").size() - 1);
  EXPECT_EQ(metrics_.bytes_read, static_cast<int64_t>(texts));
  EXPECT_EQ(metrics_.hits, 2) << "two parsers on one line count it once; unweighed lines never";
}

TEST_F(InputsTest, FileEventsCarryTheirTimeTargetAndOffset) {
  dir_.Write("auth.log", "");
  config::LogInput declared = FileInput(dir_.File("auth.log"));
  declared.target = "shop";
  Inputs& in = Make({declared});
  in.Start(cfg_, nullptr);
  Pass();
  const int64_t now = clock_.NowUnixNanos() + 3 * kSec;
  const std::string own = std::to_string((now - 60 * kSec) / kSec) + " fail user=a@b.example " +
                          "from 192.0.2.1 target=captured\n";
  const std::string old = Fail("192.0.2.2", -(now - kBase) + 600 * kSec);
  Append("auth.log", own + old);
  Pass();
  ASSERT_EQ(triggered_.size(), 2u);
  const eval::Event& first = triggered_[0].evidence[0];
  EXPECT_EQ(first.unix_nanos, now - 60 * kSec);
  EXPECT_EQ(first.fields.Get("target"), "captured") << "a captured target wins";
  EXPECT_EQ(first.seq, own.size());
  EXPECT_EQ(first.raw, own.substr(0, own.size() - 1));
  const eval::Event& second = triggered_[1].evidence[0];
  EXPECT_EQ(second.unix_nanos, now) << "a line ten minutes old counts when it is read";
  EXPECT_EQ(second.fields.Get("target"), "shop");
  EXPECT_EQ(second.seq, own.size() + old.size());
}

TEST_F(InputsTest, ReadErrorsAreLoggedOncePerTextAndCountedEveryPass) {
  // A link to itself: every open fails.
  ASSERT_EQ(::symlink("auth.log", dir_.File("auth.log").c_str()), 0);
  Inputs& in = Make({FileInput(dir_.File("auth.log"))});
  in.Start(cfg_, nullptr);
  Pass();
  Pass();
  EXPECT_EQ(metrics_.errors, 2);
  EXPECT_EQ(Count("tail failed — will keep trying"), 1);
  EXPECT_EQ(Attr("tail failed — will keep trying", "input"), dir_.File("auth.log"));
  std::filesystem::remove(dir_.File("auth.log"));
  dir_.Write("auth.log", "");
  Pass();
  Pass();
  EXPECT_EQ(metrics_.errors, 2);
  EXPECT_EQ(Count("tail recovered"), 1);
  Append("auth.log", Fail("192.0.2.1"));
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.1"}));
}

// Passes 200 ms apart over many quiet files: what happens to one of them
// is read at the next pass, and a failing one is tried at every pass.
TEST_F(InputsTest, QuietFilesAreReadAtThePassAfterTheyChange) {
  constexpr int64_t kPassEvery = 200'000'000;
  constexpr int kFiles = 50;
  for (int i = 0; i < kFiles; ++i) dir_.Write("logs/app" + std::to_string(i) + ".log", "");
  ASSERT_EQ(::symlink("loop.log", dir_.File("logs/loop.log").c_str()), 0);  // every open fails
  Inputs& in = Make({FileInput(dir_.File("logs/*.log"))});
  in.Start(cfg_, nullptr);
  int passes = 0;
  const auto pass = [&] {
    Pass(kPassEvery);
    ++passes;
  };
  for (int i = 0; i < 20; ++i) pass();  // all quiet, past their back-off
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;  // the address the next pass reads
  };
  const Case cases[] = {
      {"a line", [&] { Append("logs/app7.log", Fail("192.0.2.1")); }, "192.0.2.1"},
      {"rotated",
       [&] {
         ASSERT_EQ(std::rename(dir_.File("logs/app9.log").c_str(),
                               dir_.File("logs/app9.log.1").c_str()),
                   0);
         Append("logs/app9.log", Fail("192.0.2.2"));
       },
       "192.0.2.2"},
      {"a failed read recovered",
       [&] {
         std::filesystem::remove(dir_.File("logs/loop.log"));
         dir_.Write("logs/loop.log", "");
         pass();  // opened at its end, as a file present at start
         Append("logs/loop.log", Fail("192.0.2.3"));
       },
       "192.0.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    triggered_.clear();
    c.change();
    pass();
    EXPECT_EQ(Seen(), (std::vector<std::string>{c.want}));
    if (Count("tail recovered") == 0) {
      EXPECT_EQ(metrics_.errors, passes) << "tried at every pass";
    }
  }
  EXPECT_EQ(Count("tail failed — will keep trying"), 1);
  EXPECT_EQ(Count("tail recovered"), 1);
  EXPECT_EQ(metrics_.lines_read, 3);
}

TEST_F(InputsTest, PathWithoutARegularFileIsSaidOnceAndReadOnceAFile) {
  // A named pipe at an ordinary input and at an attribution log: one
  // warning each, no error counted, and the file put in its place is read.
  ASSERT_EQ(::mkfifo(dir_.File("auth.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir_.File("access.log").c_str(), 0600), 0);
  config::LogInput access = FileInput(dir_.File("access.log"), "web");
  access.attribution = "$remote_addr $remote_port";
  Inputs& in = Make({FileInput(dir_.File("auth.log")), access});
  in.Start(cfg_, nullptr);
  const std::string kSaid = "log input is not a regular file — not read";
  for (int pass = 0; pass < 3; ++pass) Pass();
  EXPECT_EQ(Count(kSaid), 2);
  EXPECT_EQ(metrics_.errors, 0);
  EXPECT_NE(Attr(kSaid, "err").find("a named pipe"), std::string::npos) << Attr(kSaid, "err");

  std::filesystem::remove(dir_.File("auth.log"));
  Append("auth.log", Fail("192.0.2.1"));
  Pass();
  EXPECT_EQ(Count("tail recovered"), 1);
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.1"})) << "a file put there is read whole";
  // Back to a pipe: said again.
  std::filesystem::remove(dir_.File("auth.log"));
  ASSERT_EQ(::mkfifo(dir_.File("auth.log").c_str(), 0600), 0);
  Pass();
  Pass();
  EXPECT_EQ(Count(kSaid), 3);
}

TEST_F(InputsTest, DoubtfulLinkTargetsAreSaidOnce) {
  const std::string kAway = "log input links outside the log directories — its lines are read from there";
  const std::string kOwner = "log input links to a file of another owner — that owner can write lines that ban";
  dir_.MakeDir("logs");
  dir_.MakeDir("elsewhere");
  dir_.Write("logs/real.log", "");
  dir_.Write("elsewhere/app.log", "");
  ASSERT_EQ(::symlink(dir_.File("logs/real.log").c_str(), dir_.File("logs/inside.log").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.File("elsewhere/app.log").c_str(), dir_.File("logs/away.log").c_str()), 0);
  config::LogInput pattern = FileInput(dir_.File("logs/*.log"));
  Inputs& in = Make({pattern});
  in.Start(cfg_, nullptr);
  for (int pass = 0; pass < 3; ++pass) Pass();
  in.Rescan(cfg_);
  EXPECT_EQ(Count(kAway), 1);
  EXPECT_EQ(Attr(kAway, "input"), dir_.File("logs/away.log"));
  EXPECT_EQ(Count(kOwner), 0);
  Append("logs/away.log", Fail("192.0.2.2"));
  Pass();
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.2"})) << "a link is read all the same";

  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  ASSERT_EQ(::chown(dir_.File("logs/real.log").c_str(), 4242, 4242), 0);
  in.Rescan(cfg_);
  in.Rescan(cfg_);
  EXPECT_EQ(Count(kOwner), 1);
  EXPECT_EQ(Attr(kOwner, "input"), dir_.File("logs/inside.log"));
  EXPECT_EQ(Attr(kOwner, "owner"), "4242");
}

TEST(LineTimeTest, OwnTimeOnlyWithinTheBounds) {
  auto engine = parse::Engine::New(Parsers());
  ASSERT_TRUE(engine.has_value());
  const timefmt::Time ref{kBase, 0, "UTC"};
  struct Case {
    const char* name;
    std::string line;
    int64_t want;
  };
  auto stamped = [](int64_t at) { return std::to_string(at / kSec) + " fail user=a from 1.2.3.4"; };
  const Case cases[] = {
      {"a minute old", stamped(kBase - 60 * kSec), kBase - 60 * kSec},
      {"five minutes old", stamped(kBase - 300 * kSec), kBase - 300 * kSec},
      {"just over five minutes old", stamped(kBase - 301 * kSec), kBase},
      {"ten minutes old", stamped(kBase - 600 * kSec), kBase},
      {"two minutes ahead", stamped(kBase + 120 * kSec), kBase + 120 * kSec},
      {"three minutes ahead", stamped(kBase + 180 * kSec), kBase},
      {"no time of its own", "fail user=a from 1.2.3.4", kBase},
  };
  for (const Case& c : cases) {
    const std::vector<parse::Hit> hits = engine->Match("ssh", c.line);
    ASSERT_FALSE(hits.empty()) << c.name;
    LineClock fresh;
    EXPECT_EQ(LineTime(hits.front().fields, ref, &fresh), c.want) << c.name;
  }
}

// One file's lines in turn: a file read behind its writer keeps its own
// times past the bound, a time far off from what the file gave does not.
TEST(LineTimeTest, AFileReadBehindKeepsItsOwnTimes) {
  auto engine = parse::Engine::New(Parsers());
  ASSERT_TRUE(engine.has_value());
  struct Step {
    const char* name;
    int64_t pass;  // the pass's time
    int64_t at;    // the line's own time
    int64_t want;
  };
  constexpr int64_t kMin = 60 * kSec;
  const Step steps[] = {
      {"within the bound", kBase, kBase - 290 * kSec, kBase - 290 * kSec},
      {"past the bound, after it", kBase + 20 * kSec, kBase - 289 * kSec, kBase - 289 * kSec},
      {"a year before", kBase + 21 * kSec, kBase - 365 * 24 * 60 * kMin, kBase + 21 * kSec},
      {"far behind what the file gave", kBase + 22 * kSec, kBase - 600 * kSec, kBase + 22 * kSec},
      {"ahead of the pass", kBase + 23 * kSec, kBase + 3 * kMin, kBase + 23 * kSec},
      {"read an hour behind", kBase + 60 * kMin, kBase - 280 * kSec, kBase + 60 * kMin},
      {"the file back within the bound", kBase + 61 * kMin, kBase + 60 * kMin,
       kBase + 60 * kMin},
      {"behind again", kBase + 66 * kMin, kBase + 60 * kMin + 30 * kSec,
       kBase + 60 * kMin + 30 * kSec},
      {"after a pause of the file", kBase + 75 * kMin, kBase + 60 * kMin + 40 * kSec,
       kBase + 75 * kMin},
  };
  LineClock clock;
  for (const Step& s : steps) {
    const std::string line = std::to_string(s.at / kSec) + " fail user=a from 1.2.3.4";
    const std::vector<parse::Hit> hits = engine->Match("ssh", line);
    ASSERT_FALSE(hits.empty()) << s.name;
    EXPECT_EQ(LineTime(hits.front().fields, timefmt::Time{s.pass, 0, "UTC"}, &clock), s.want)
        << s.name;
  }
}

// The lines of one burst read while the file is behind, on both sides of
// the moment they grow older than the bound: each counts at its own time,
// so the burst stays within its window.
TEST_F(InputsTest, ABurstReadLateCountsAtItsOwnTimes) {
  dir_.Write("auth.log", "");
  Inputs& in = Make({FileInput(dir_.File("auth.log"))});
  in.Start(cfg_, nullptr);
  Pass();
  const int64_t now = clock_.NowUnixNanos();
  // Fail's age is counted back from the base time.
  auto stamped = [&](int64_t ago) { return Fail("192.0.2.7", ago - (now - kBase)); };
  Append("auth.log", stamped(290 * kSec));
  Pass();
  Append("auth.log", stamped(289 * kSec) + stamped(288 * kSec));
  Pass(15 * kSec);
  std::vector<int64_t> times;
  for (const eval::Trigger& t : triggered_) {
    if (t.rule == "r") times.push_back(t.evidence.front().unix_nanos);
  }
  EXPECT_EQ(times, (std::vector<int64_t>{now - 290 * kSec, now - 289 * kSec, now - 288 * kSec}));
}

TEST(LineTargetTest, DeclaredTargetOrTheUsersDomain) {
  auto engine = parse::Engine::New(Parsers());
  ASSERT_TRUE(engine.has_value());
  struct Case {
    std::string declared;
    std::string user;
    std::string want;
  };
  const Case cases[] = {
      {"", "alice@Mail.Example", "mail.example"},
      {"", "a@b@Shop.Example", "shop.example"},
      {"site", "alice@mail.example", "site"},
      {"", "@mail.example", ""},
      {"", "alice@", ""},
      {"", "alice", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const std::vector<parse::Hit> hits =
        engine->Match("ssh", "0 fail user=" + c.user + " from 1.2.3.4");
    ASSERT_FALSE(hits.empty()) << c.user;
    EXPECT_EQ(LineTarget(c.declared, hits.front().fields), c.want) << c.declared << " " << c.user;
  }
}

// A stand-in journalctl, first on PATH: writes its arguments down, prints
// the prepared entries and keeps running, as a follower does.
constexpr const char* kJournalctl = R"SH(#!/bin/sh
STANDIN_DIR=$(cd "$(dirname "$0")/.." && pwd)
printf '%s\n' "$@" > "$STANDIN_DIR/args"
cat "$STANDIN_DIR/entries"
exec sleep 300
)SH";

std::string Record(std::string_view cursor, int64_t at, std::string_view message) {
  return R"({"__CURSOR":")" + std::string(cursor) + R"(","__REALTIME_TIMESTAMP":")" +
         std::to_string(at / 1000) + R"(","SYSLOG_IDENTIFIER":"sshd","_PID":"7","MESSAGE":")" +
         std::string(message) + "\"}\n";
}

TEST_F(InputsTest, JournalUnitThroughAStandInJournalctl) {
  dir_.Write("bin/journalctl", kJournalctl);
  ASSERT_EQ(::chmod(dir_.File("bin/journalctl").c_str(), 0755), 0);
  // Ten minutes old: a journal entry keeps its own time.
  const int64_t at = kBase - 600 * kSec;
  dir_.Write("entries", Record("c1", at, "Failed password for Bob@Mail.Example from 192.0.2.5") +
                            Record("c2", at, "Accepted password for bob from 192.0.2.5") +
                            Record("c3", at, "Failed password for root from 192.0.2.6"));
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir_.File("bin") + ":" + old_path).c_str(), 1);
  config::LogInput unit;
  unit.unit = "ssh.service";
  unit.category = "sshd";
  replay::Report report;
  report.cursors["ssh.service"] = "c0";
  Inputs& in = Make({unit});
  in.Start(cfg_, &report);
  EXPECT_EQ(in.Units(), 1u);
  (void)testutil::Eventually(
      [&] {
        Pass();
        return metrics_.lines_read >= 3;
      },
      testutil::kPatience, 10ms);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(metrics_.lines_read, 3);
  EXPECT_EQ(metrics_.hits, 2);
  ASSERT_EQ(triggered_.size(), 2u);
  const eval::Event& first = triggered_[0].evidence[0];
  EXPECT_EQ(first.unix_nanos, at);
  EXPECT_EQ(first.seq, 1u);
  EXPECT_EQ(first.fields.Get("target"), "mail.example");
  EXPECT_EQ(first.raw,
            "Dec 14 23:50:00 - sshd[7]: Failed password for Bob@Mail.Example from 192.0.2.5");
  EXPECT_EQ(triggered_[1].evidence[0].seq, 3u);
  const std::string args = testutil::TempDir::Read(dir_.File("args"));
  EXPECT_NE(args.find("--after-cursor\nc0\n"), std::string::npos) << args;
  EXPECT_EQ(Count("journald reader stopped, restarting"), 0);
}

// Fails its first five runs at once, then prints the entries and keeps
// running, as a journal does once it is up.
constexpr const char* kLateJournalctl = R"SH(#!/bin/sh
STANDIN_DIR=$(cd "$(dirname "$0")/.." && pwd)
echo run >> "$STANDIN_DIR/runs"
[ "$(wc -l < "$STANDIN_DIR/runs")" -gt 5 ] || exit 1
cat "$STANDIN_DIR/entries"
exec sleep 300
)SH";

TEST_F(InputsTest, JournalUnitRecoversAfterEarlyFailures) {
  dir_.Write("bin/journalctl", kLateJournalctl);
  ASSERT_EQ(::chmod(dir_.File("bin/journalctl").c_str(), 0755), 0);
  dir_.Write("entries", Record("c1", kBase, "Failed password for root from 192.0.2.5"));
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (dir_.File("bin") + ":" + old_path).c_str(), 1);
  // The restart waits are recorded, not slept.
  std::mutex mu;
  std::vector<int64_t> waits;  // guarded by mu
  JournalSource source;
  source.sleep = [&](std::stop_token, int64_t nanos) {
    std::lock_guard lock(mu);
    waits.push_back(nanos / kSec);
    return true;
  };
  config::LogInput unit;
  unit.unit = "ssh.service";
  unit.category = "sshd";
  Make({unit}, std::move(source)).Start(cfg_, nullptr);
  (void)testutil::Eventually(
      [&] {
        Pass();
        return metrics_.lines_read >= 1;
      },
      testutil::kPatience, 10ms);
  ::setenv("PATH", old_path.c_str(), 1);
  inputs_.reset();  // the reader goes before the waits it writes
  EXPECT_EQ(Seen(), (std::vector<std::string>{"192.0.2.5"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16}));
  EXPECT_EQ(Count("journald reader stopped, restarting"), 5);
  EXPECT_EQ(Attr("journald reader stopped, restarting", "err"), "journalctl exited: exit status 1");
}

// An append to a followed file wakes the owner at once, and an entry a
// unit queues does too. Woken asks a pass only for an ordinary input: a
// write to an attribution log (read when evidence asks for it) wakes the
// owner but asks none, and a write beside the followed files does not even
// wake it.
TEST_F(InputsTest, AWakeAsksAPassOnlyForAnOrdinaryInput) {
  for (const char* name : {"auth.log", "syslog", "access.log"}) dir_.Write(name, "");
  config::LogInput access = FileInput(dir_.File("access.log"), "web");
  access.attribution = R"($time_iso8601 $remote_addr $remote_port "$request")";
  config::LogInput unit;
  unit.unit = "ssh.service";
  unit.category = "sshd";
  std::atomic<bool> queue_entry{false};
  JournalSource source;
  source.run = [&](std::stop_token stop, const std::string&, const std::string&,
                   const journal::EntryFn& fn) {
    while (!queue_entry.load()) {
      if (!JournalSource::SleepFor(stop, kSec / 1000)) return errors::Status(errors::Fail("stop"));
    }
    fn(journal::Entry{.unix_nanos = kBase,
                      .cursor = "c1",
                      .message = "Failed password for root from 192.0.2.9",
                      .ident = "sshd"});
    (void)JournalSource::SleepFor(stop, 3600 * kSec);
    return errors::Status(errors::Fail("stop"));
  };
  std::atomic<int> wakes{0};
  Inputs& in =
      Make({FileInput(dir_.File("auth.log")), access, unit}, std::move(source), [&] { ++wakes; });
  in.Start(cfg_, nullptr);
  Pass();  // every follower read to its end and quiet

  struct Case {
    std::string_view written;  // a file appended to; empty: the unit queues an entry
    bool wakes;
    bool pass;
    std::string_view seen;  // the address the pass then evaluates
  };
  const Case cases[] = {
      {"syslog", false, false, ""},
      {"access.log", true, false, ""},
      {"auth.log", true, true, "192.0.2.1"},
      {"", true, true, "192.0.2.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.empty() ? "journal" : c.written);
    const int before = wakes.load();
    if (c.written.empty()) {
      queue_entry = true;
    } else {
      Append(c.written, c.written == "access.log"
                            ? timefmt::FormatRFC3339(kBase / kSec) + " 192.0.2.3 4000 \"GET / HTTP/1.1\"\n"
                            : Fail("192.0.2.1"));
    }
    if (c.wakes) {
      ASSERT_TRUE(testutil::Eventually([&] { return wakes.load() > before; },
                                       testutil::kPatience, 1ms));
    }
    EXPECT_EQ(in.Woken(), c.pass);
    if (!c.pass) continue;
    triggered_.clear();
    Pass(0);  // no time passes: only what woke is read
    EXPECT_EQ(Seen(), (std::vector<std::string>{std::string(c.seen)}));
  }
  inputs_.reset();  // its tasks call what this test holds
}

// What the followers saw unread at their last read: a pass takes at most
// about 50,000 lines of a file, and the rest waits for the next ones.
TEST_F(InputsTest, BacklogIsWhatTheFilesHoldBeyondTheRead) {
  dir_.Write("auth.log", Fail("192.0.2.1"));
  Inputs& in = Make({FileInput(dir_.File("auth.log")), FileInput(dir_.File("missing.log"))});
  in.Start(cfg_, nullptr);
  Pass();
  EXPECT_EQ(in.Backlog(), 0);
  std::string quiet;
  for (int i = 0; i < 120000; ++i) quiet += "-\n";
  Append("auth.log", quiet);
  Pass();
  const int64_t left = in.Backlog();
  EXPECT_GT(left, 0);
  EXPECT_LT(left, static_cast<int64_t>(quiet.size()) - 2 * tail::kMaxLinesPerCall + 1);
  for (int pass = 0; pass < 3; ++pass) Pass();
  EXPECT_EQ(in.Backlog(), 0);
  EXPECT_EQ(metrics_.lines_read, 120000);
}

// The running agent reads its inputs in every pass, follows a pattern's new
// file at the first rescan that is due, and reads attribution logs into
// its index.
TEST(AgentInputsTest, PassesReadTheInputsAndRescanWhenDue) {
  testutil::TempDir dir;
  dir.Write("logs/a.log", "");
  dir.Write("web/access.log", "");
  dir.Write("conf/agent.yaml", "state: detect-only\nlogs:\n  - path: " + dir.File("logs/*.log") +
                                   "\n    log: ssh\n  - path: " + dir.File("web/access.log") +
                                   "\n    attribution: '$time_iso8601 $remote_addr "
                                   "$remote_port'\n");
  dir.Write("conf/parsers/fail.yaml",
            "parser: fail\nlog: ssh\nprefilter: fail\nregex: 'fail from (?P<ip>\\S+)'\n");
  dir.Write("conf/policies/short.yaml", "policy: short\ndurations: [1h]\n");
  dir.Write("conf/rules/ssh.yaml",
            "rule: ssh\nparsers: [fail]\nthreshold: 5/1m\nban: short\nreport: none\n");
  clock::FakeClock clock(kBase);
  nft::FakeApplier applier;
  Options o;
  o.config_dir = dir.File("conf");
  o.state_path = dir.File("state/agent.db");
  o.applier = &applier;
  o.logger = log::Logger(std::make_shared<log::MemoryHandler>());
  o.preset_dir = dir.File("no-presets");
  o.clock = &clock;
  o.machine_memory = [] { return int64_t{1} << 31; };
  o.own_addresses = agent::testing::NoOwnAddresses;
  auto started = Agent::Start(std::move(o));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Agent& agent = **started;
  agent.RunPass();
  EXPECT_EQ(agent.inputs().Paths(),
            (std::vector<std::string>{dir.File("logs/a.log"), dir.File("web/access.log")}));

  std::ofstream(dir.File("logs/a.log"), std::ios::app) << "fail from 192.0.2.1\n";
  dir.Write("logs/b.log", "fail from 192.0.2.2\nfail from 192.0.2.3\n");
  clock.Advance(3 * kSec);
  agent.RunPass();
  EXPECT_EQ(agent.metrics().lines_read, 1) << "no rescan is due yet";
  clock.Advance(kDefaultRescanEvery);
  agent.RunPass();
  EXPECT_EQ(agent.metrics().lines_read, 3);
  EXPECT_EQ(agent.metrics().hits, 3);
  std::ofstream(dir.File("web/access.log"), std::ios::app)
      << timefmt::FormatRFC3339(clock.NowUnixNanos() / kSec) << " 192.0.2.1 50000\n";
  clock.Advance(3 * kSec);
  agent.RunPass();
  EXPECT_EQ(agent.attribution().Keys(), 1u);
  EXPECT_EQ(agent.metrics().lines_read, 3);
}

}  // namespace
}  // namespace korvantile::agent
