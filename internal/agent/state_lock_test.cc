/*
 * Checks that a state file has one holder at a time, that the lock counts only for the file now at
 * its path, and that it ends with its holder. The lock belongs to the open file and not to the
 * process, so a second Take in the same process stands in for a second agent; only the kill test
 * needs a child.
 */
#include "internal/agent/state_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

TEST(StateLockTest, OneHolderAtATimeNamedByItsProcess) {
  testutil::TempDir dir;
  const std::string state = dir.File("agent.db");
  auto first = StateLock::Take(state);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(testutil::TempDir::Read(StateLock::PathFor(state)), std::to_string(::getpid()) + "\n");

  auto second = StateLock::Take(state);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(errors::Code::kBusy));
  EXPECT_EQ(second.error().message(),
            "agent: the state file " + state + " is in use by another agent (pid " +
                std::to_string(::getpid()) + ") — only one agent may run on a state file");

  *first = StateLock();  // released
  // The lock file still exists; what frees the path is that the first descriptor was closed.
  EXPECT_TRUE(StateLock::Take(state).has_value());
}

// The lock file removed, or another put in its place, is no longer held at
// its path; taken again there, a second taker is refused once more.
TEST(StateLockTest, ALockFileGoneFromItsPathIsNoLongerHeldThere) {
  struct Case {
    const char* name;
    void (*fault)(const testutil::TempDir& dir);
  };
  const Case cases[] = {
      {"removed", [](const testutil::TempDir& d) { ::unlink(d.File("agent.db.lock").c_str()); }},
      {"replaced",
       [](const testutil::TempDir& d) {
         ::unlink(d.File("agent.db.lock").c_str());
         // The held lock keeps the unlinked file open, so its inode number cannot be reused and
         // HeldAt sees a different file.
         d.Write("agent.db.lock", "1\n");
       }},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string state = dir.File("agent.db");
    auto held = StateLock::Take(state);
    ASSERT_TRUE(held.has_value()) << c.name;
    EXPECT_TRUE(held->HeldAt(state)) << c.name;
    c.fault(dir);
    EXPECT_FALSE(held->HeldAt(state)) << c.name;
    auto again = StateLock::Take(state);
    // Succeeds although `held` still has its lock, because that lock is on the file no longer at
    // the path.
    ASSERT_TRUE(again.has_value()) << c.name << ": " << again.error().message();
    EXPECT_TRUE(again->HeldAt(state)) << c.name;
    EXPECT_FALSE(StateLock::Take(state).has_value()) << c.name;
  }
}

// A holder killed without a chance to clean up leaves no stale lock.
TEST(StateLockTest, AKilledHolderReleasesIt) {
  testutil::TempDir dir;
  const std::string state = dir.File("agent.db");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = StateLock::Take(state);
    const char c = held ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  // Blocks until the child has tried for the lock, so the parent cannot take it first.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto refused = StateLock::Take(state);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("(pid " + std::to_string(child) + ")"),
            std::string::npos)
      << refused.error().message();

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // waitpid has returned, so the child's descriptor is closed and the lock gone. The dead
  // process's id is still in the file, but Take reads it only when refused.
  EXPECT_TRUE(StateLock::Take(state).has_value());
}

}  // namespace
}  // namespace korvantile::agent
