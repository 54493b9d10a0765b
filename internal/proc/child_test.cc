#include "internal/proc/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace korvantile::proc {
namespace {

using namespace std::chrono_literals;

Spec Shell(std::string script) {
  Spec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  return spec;
}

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

}  // namespace
}  // namespace korvantile::proc
