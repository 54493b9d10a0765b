#include "internal/proc/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "internal/proc/run.h"
#include "internal/proc/shell_testing.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::proc {
namespace {

using namespace std::chrono_literals;

using testing::Shell;

std::string ReadSome(Child& child, std::stop_token stop = {}) {
  char buf[256];
  auto n = child.Read(buf, stop, std::chrono::steady_clock::now() + 20s);
  EXPECT_TRUE(n.has_value()) << n.error().message();
  return n ? std::string(buf, *n) : std::string();
}

TEST(ChildTest, ReadGivesOutputWhileTheProgramRuns) {
  auto child = Child::Start(Shell("echo first; exec sleep 30"));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_EQ(ReadSome(*child), "first\n");
}

TEST(ChildTest, ReadEndsAtTheEndOfOutput) {
  Spec spec = Shell("cat");
  spec.input = "abc";
  auto child = Child::Start(spec);
  ASSERT_TRUE(child.has_value());
  std::string all;
  for (std::string part; !(part = ReadSome(*child)).empty();) all += part;
  EXPECT_EQ(all, "abc");
  auto exit = child->Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->Ok());
}

TEST(ChildTest, ReadWakesOnStopAndOnDeadline) {
  auto child = Child::Start(Shell("exec sleep 30"));
  ASSERT_TRUE(child.has_value());
  char buf[16];
  auto late = child->Read(buf, {}, std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(errors::Code::kTimeout));

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto stopped = child->Read(buf, stop.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().Is(errors::Code::kCanceled));
}

TEST(ChildTest, EndingTheChildKillsAndReapsTheProgram) {
  int pid = 0;
  {
    auto child = Child::Start(Shell("exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    pid = child->Pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  // Reaped: the pid no longer names a process, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildTest, MovedChildKeepsItsProgram) {
  auto child = Child::Start(Shell("echo moved"));
  ASSERT_TRUE(child.has_value());
  Child other = std::move(*child);
  auto exit = other.Wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(other.TakeOutput(), "moved\n");
}

// The program's signal state and descriptors, as it sees them: the targets
// of its open descriptors, then its blocked and ignored signal sets, read by
// what the shell becomes (a shell blocks every signal while it starts a
// command, so its status read from a command it started may show that).
constexpr const char* kShowState =
    "for f in /proc/$$/fd/*; do readlink $f; done; exec grep -E '^Sig(Blk|Ign)' /proc/self/status";

TEST(ChildTest, ProgramStartsCleanWhateverThisProcessSet) {
  // What a service may well have set: a blocked signal on the starting
  // thread, ignored signals, and a descriptor opened without close-on-exec.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ignore {
  }, old_pipe{}, old_hup{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);
  const int leak = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leak, 3);

  auto out = proc::Run(Shell(kShowState));
  ::close(leak);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_NE(out->out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out->out;
  EXPECT_EQ(out->out.find("/dev/zero"), std::string::npos) << out->out;
}

TEST(ChildTest, ProgramEndsWithTheThreadThatStartedIt) {
  // The Child goes on to another thread; the program must not outlive the
  // one that started it, as it must not outlive a killed agent.
  std::optional<Child> moved;
  std::thread([&] {
    auto child = Child::Start(Shell("exec sleep 30"));
    ASSERT_TRUE(child.has_value());
    moved.emplace(std::move(*child));
  }).join();
  ASSERT_TRUE(moved.has_value());
  auto exit = moved->Wait({}, std::chrono::steady_clock::now() + 20s);
  ASSERT_TRUE(exit.has_value()) << exit.error().message();
  EXPECT_EQ(exit->signal, SIGKILL);
}

TEST(ChildTest, ExecFailureIsReportedByStart) {
  testutil::TempDir dir;
  dir.Write("not-executable", "#!/bin/sh\n");  // found by path, refused by exec
  ::chmod(dir.File("not-executable").c_str(), 0644);
  Spec spec;
  spec.program = dir.File("not-executable");
  auto child = Child::Start(spec);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "start " + spec.program + ": Permission denied");
}

}  // namespace
}  // namespace korvantile::proc
