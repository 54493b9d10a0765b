// The tail verb run whole: the real tool follows a state file that the
// test writes to while it runs, and is stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrik/state_fixture.h"
#include "internal/sqlite/connection.h"
#include "internal/store/evidence_line.h"
#include "internal/testutil/eventually.h"

namespace korvantile::tavrik {
namespace {

// The real tool following the state file, its output going to a file.
class Follower {
 public:
  // Starts the tool in a child process with both output streams going to one file, so error
  // messages show up in what WaitFor returns.
  Follower(const std::string& state, const std::string& out_path, std::vector<std::string> args)
      : out_path_(out_path) {
    // Close-on-exec applies to this descriptor only; the copies dup2 makes on 1 and 2 stay open in
    // the tool.
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> words = {TAVRIK_BINARY, "-state", state, "tail"};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers borrow the strings in words, which must not change or go away before execve
    // has run.
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child gets only these two variables, so the zone used for printed times does not depend
    // on the machine running the test.
    char path[] = "PATH=/usr/bin:/bin";
    char tz[] = "TZ=UTC";
    char* envp[] = {path, tz, nullptr};
    // The argument and environment arrays are built before the fork, leaving the child nothing but
    // system calls to make.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execve(argv[0], argv.data(), envp);
      ::_exit(127);
    }
    ::close(fd);
  }
  // Ends the child even when a failed assertion leaves the test early.
  ~Follower() { Stop(); }

  // Waits until the output holds `text` (or a generous bound has passed).
  std::string WaitFor(std::string_view text) {
    // Each try reads the whole file again, so the result holds the output from its first line. On
    // a timeout the last text read is returned, and the caller's own checks then fail with it.
    std::string out;
    (void)testutil::Eventually(
        [&] {
          out = testutil::TempDir::Read(out_path_);
          return out.find(text) != std::string::npos;
        },
        testutil::kPatience);
    return out;
  }
  // May be called twice, as the tests do by way of the destructor. The guard also covers a failed
  // fork, where kill with -1 would signal every process it may reach.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string out_path_;
  pid_t pid_ = -1;
};

class TailVerb : public StateFixture {
 protected:
  // Seconds since the epoch, now, as the agent would stamp a decision.
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Records a report's outcome as the report sender does.
  void Settle(int64_t id, std::string_view state, std::string_view detail, int64_t score,
              int64_t at) {
    sqlite::OpenOptions options;
    options.path = state_;
    auto conn = sqlite::Connection::Open(options);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(
        conn->Exec("UPDATE sanctions SET report_state = ?, report_detail = ?, report_score = ?, "
                   "report_at = ? WHERE id = ?",
                   state, detail, score, at, id));
  }
  // Stores a sanction that starts now and lasts an hour, replacing the fixture's times, and
  // returns its id. Each evidence line carries an escape byte, so every use also exercises the
  // cleaning of printed text.
  int64_t Decide(std::string_view value, std::string_view origin, int lines, bool enforced = true) {
    store::Sanction s = Sanction(value, origin, 0, 3600, enforced);
    s.start = store::FromUnixSeconds(Now());
    s.end = s.start + std::chrono::hours(1);
    const int64_t id = Add(s);
    std::vector<store::EvidenceLine> evidence;
    for (int i = 0; i < lines; ++i)
      evidence.push_back({s.start, "line " + std::to_string(i) + " \x1b!", {}});
    EXPECT_TRUE(db_->AddEvidence(id, evidence));
    return id;
  }
};

TEST_F(TailVerb, FollowsDecisionsOfTheSameSecondAndFilters) {
  Decide("192.0.2.1", "ssh-brute", 0);  // before the start: never shown
  Follower tail(state_, dir_.File("tail.out"), {"-rule", "ssh-brute"});
  // Run takes its starting id before printing this line, so decisions added from here on count as
  // new.
  std::string out = tail.WaitFor("^C to stop\n");
  ASSERT_EQ(out, "following decisions — ^C to stop\n");
  // Two decisions in the same second, one of another rule, one with
  // fourteen evidence lines.
  Decide("192.0.2.2", "ssh-brute", 14);
  Decide("192.0.2.3", "web", 1);
  Decide("2001:db8::7", "ssh-brute", 2, false);
  // The last decision added serves as the marker: decisions are printed as their ids are read, so
  // the earlier ones come before it.
  out = tail.WaitFor("2001:db8::7/128");
  tail.Stop();
  std::vector<std::string> lines;
  for (size_t at = 0; at < out.size();) {
    const size_t nl = out.find('\n', at);
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  // One banner, then a decision with ten lines and a remainder, then a decision with two lines: 1
  // + 1 + 10 + 1 + 1 + 2 = 16.
  ASSERT_EQ(lines.size(), 16u) << out;
  // Drops the eight characters of hh:mm:ss, which change from run to run.
  EXPECT_EQ(lines[1].substr(8), "  ssh-brute  ban  192.0.2.2/32  ports all  1h0m");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[2 + i], "  | line " + std::to_string(i) + " ·!");
  EXPECT_EQ(lines[12], "  … and 4 more lines (tavrik why 192.0.2.2)");
  EXPECT_EQ(lines[13].substr(8), "  ssh-brute  detect  2001:db8::7/128  ports all  1h0m");
  EXPECT_EQ(lines[14], "  | line 0 ·!");
  EXPECT_EQ(lines[15], "  | line 1 ·!");
  EXPECT_EQ(out.find("192.0.2.3"), std::string::npos);
  EXPECT_EQ(out.find("192.0.2.1/"), std::string::npos);
}

TEST_F(TailVerb, ReturnsAndReports) {
  // All three exist before the tool starts, so what it prints about them can come only from the
  // hit and report reads.
  const int64_t old_id = Decide("198.51.100.4", "ssh", 0);
  const int64_t reported_id = Decide("198.51.100.5", "ssh", 0);
  const int64_t refused_id = Decide("198.51.100.6", "web", 0);
  Follower tail(state_, dir_.File("tail.out"), {});
  tail.WaitFor("^C to stop\n");
  // The tool took its starting second before the banner appeared, so one second past now lies
  // beyond both time cursors.
  const int64_t t = Now() + 1;
  ASSERT_TRUE(db_->NoteHits(old_id, 3, store::FromUnixSeconds(t)));
  std::vector<store::EvidenceLine> fresh = {{store::FromUnixSeconds(t), "came back", {}}};
  ASSERT_TRUE(db_->AddEvidence(old_id, fresh));
  Settle(reported_id, "sent", "", 75, t);
  Settle(refused_id, "unauthorized", "key \x1b revoked", 0, t);
  std::string out = tail.WaitFor("report-refused");
  tail.Stop();
  // The match stops at "expires" because the time left depends on when the poll ran.
  EXPECT_NE(out.find("  ssh  again  198.51.100.4/32  hits 3  banned, expires "), std::string::npos)
      << out;
  EXPECT_NE(out.find("  | came back\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  ssh  reported  198.51.100.5/32  score 75\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  web  report-refused  198.51.100.6/32  key · revoked\n"), std::string::npos)
      << out;
}

TEST_F(TailVerb, NoControlReachesTheTerminal) {
  // The same hostile text is used as rule name, evidence line and report detail, the three stored
  // free-text fields this test sends through the printing code.
  const std::string h(kHostile);
  Follower tail(state_, dir_.File("tail.out"), {});
  tail.WaitFor("^C to stop\n");
  const int64_t id = Decide("198.51.100.9", h, 0);
  std::vector<store::EvidenceLine> evidence = {{store::FromUnixSeconds(Now()), h, {}}};
  ASSERT_TRUE(db_->AddEvidence(id, evidence));
  Settle(id, "malformed", h, 0, Now() + 1);
  std::string out = tail.WaitFor("report-refused");
  tail.Stop();
  EXPECT_EQ(FirstControl(out), "") << out;
  // Checks that the text appears in its cleaned form in both places, so dropping it altogether
  // would not pass.
  EXPECT_NE(out.find("  " + std::string(kHostileShown) + "  report-refused  198.51.100.9/32  " +
                     std::string(kHostileShown) + "\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace korvantile::tavrik
