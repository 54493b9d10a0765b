/*
 * Runs Exec against small shell scripts in place of nft and checks what the program was given and
 * what Exec made of its answer. The fixture writes a script to a temporary directory and hands its
 * path to Exec; several scripts leave files there, which the test reads back once Apply has
 * returned. Failures are compared by their full message and, in several tests, by the error kept
 * as their cause.
 */
#include "internal/nft/exec.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "internal/nft/fake_applier.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::nft {
namespace {

// A stand-in nft: a shell script written to a temporary directory.
class ExecTest : public ::testing::Test {
 protected:
  // The file has the same name in each call, so a second script replaces the first; the loop over
  // failure cases relies on that.
  std::string StandIn(std::string_view body) {
    dir_.Write("nft", std::string("#!/bin/sh\n") + std::string(body));
    ::chmod(dir_.File("nft").c_str(), 0755);
    return dir_.File("nft");
  }
  testutil::TempDir dir_;
};

TEST_F(ExecTest, ApplyFeedsTheScriptInAFixedEnvironment) {
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  ::setenv("KORVANTILE_INHERITED", "1", 1);
  // The script finds its directory from $0, as it can count on no variable of the test's; sort
  // fixes the order of the env lines.
  Exec exec(
      StandIn("echo \"$@\" > \"$(dirname \"$0\")/args\"\n"
              "env | grep -E '^(LC_ALL|PATH|KORVANTILE_INHERITED)=' | sort > \"$(dirname \"$0\")/env\"\n"
              "cat > \"$(dirname \"$0\")/script\"\n"));
  auto st = exec.Apply("add element inet korvantile banned4 { 192.0.2.1 timeout 5s }\n");
  ::unsetenv("LC_ALL");
  ::unsetenv("KORVANTILE_INHERITED");
  // Both variables are unset before this line, since a failed ASSERT leaves the test at once and
  // would pass them on to later tests.
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("args")), "-f -\n");
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("env")),
            "LC_ALL=C\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n");
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("script")),
            "add element inet korvantile banned4 { 192.0.2.1 timeout 5s }\n");
}

// nft is found on PATH once, when the Exec is made: a program put first on
// PATH afterwards (or lying in the working directory) is never run.
TEST_F(ExecTest, NftIsFoundOnceWhenTheExecIsMade) {
  const char* saved = std::getenv("PATH");
  // Copied, as the pointer from getenv may not outlast the setenv calls below.
  const std::string old_path = saved != nullptr ? saved : "";
  dir_.Write("found/nft", "#!/bin/sh\ncat >/dev/null; echo found > \"$(dirname \"$0\")/../ran\"\n");
  dir_.Write("later/nft", "#!/bin/sh\ncat >/dev/null; echo later > \"$(dirname \"$0\")/../ran\"\n");
  for (const char* rel : {"found/nft", "later/nft"}) ::chmod(dir_.File(rel).c_str(), 0755);
  ::setenv("PATH", dir_.File("found").c_str(), 1);
  // The child gets the fixed PATH, not this one, so the script still finds cat and dirname.
  Exec exec;
  ::setenv("PATH", "/nonexistent", 1);
  Exec none;  // made while PATH holds no nft at all
  ::setenv("PATH", (dir_.File("later") + ":" + dir_.File("found")).c_str(), 1);
  EXPECT_EQ(exec.path(), dir_.File("found/nft"));
  ASSERT_TRUE(exec.Apply("x").has_value());
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("ran")), "found\n");
  auto st = none.Apply("x");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(st.has_value());
  // Apply puts the program's output after the last colon; nothing ran, so that part is empty.
  EXPECT_EQ(st.error().message(), "nft: start nft: No such file or directory: ");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_TRUE(st.error().cause()->Is(errors::Code::kNotFound));
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("ran")), "found\n");
}

TEST_F(ExecTest, ApplyFailuresCarryTheRunAndTheTrimmedOutput) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    std::string cause;
  };
  // Both output streams end up in the message, trimmed at its two ends only: the blanks before
  // "Error" go, while the two before the inner newline stay.
  const Case cases[] = {
      {"refusal", "cat >/dev/null; echo '  Error: syntax error  '; echo 'at line 1' >&2; exit 1\n",
       "nft: exit status 1: Error: syntax error  \nat line 1", "exit status 1"},
      // Leaves without reading a large script: no SIGPIPE reaches the caller.
      {"exits unread", "exec 0<&-; echo gone; exit 2\n", "nft: exit status 2: gone",
       "exit status 2"},
  };
  for (const auto& c : cases) {
    Exec exec(StandIn(c.body));
    // 1 << 20 is 1,048,576 bytes, far above the 64 KiB a Linux pipe holds by default, so the
    // program's reading, or not reading, matters to the write.
    auto st = exec.Apply(std::string(1 << 20, '#'));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    ASSERT_NE(st.error().cause(), nullptr) << c.name;
    EXPECT_EQ(st.error().cause()->message(), c.cause) << c.name;
  }
}

// An nft that never answers is ended at the time limit, by Apply and Query
// alike, and the failure says so (and is told from a refusal).
TEST_F(ExecTest, AHungNftIsEndedAtTheTimeLimit) {
  // exec turns the shell itself into sleep, so no child of the shell is left behind when the
  // program is ended.
  Exec exec(StandIn("exec sleep 600\n"), std::chrono::milliseconds(300));
  auto st = exec.Apply("add element inet korvantile banned4 { 192.0.2.1 timeout 5s }\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "nft did not answer within 300ms — ended it");
  EXPECT_TRUE(IsTimeout(st.error()));
  std::vector<std::string> args = {"-j", "list", "tables"};
  auto q = exec.Query(args);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(), "nft did not answer within 300ms — ended it");
  EXPECT_TRUE(IsTimeout(q.error()));
  EXPECT_FALSE(IsTimeout(Refusal("Error: syntax error")));
}

TEST_F(ExecTest, MissingProgramFailsEveryRun) {
  Exec exec(dir_.File("absent"));
  auto st = exec.Apply("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "nft: start " + dir_.File("absent") + ": No such file or directory: ");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_TRUE(st.error().cause()->Is(errors::Code::kNotFound));
  std::vector<std::string> args = {"list", "ruleset"};
  auto q = exec.Query(args);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().message(),
            "nft: start " + dir_.File("absent") + ": No such file or directory");
}

TEST_F(ExecTest, QueryReturnsStandardOutputOnly) {
  Exec exec(StandIn("echo \"out $*\"; echo noise >&2\n[ \"$1\" = fail ] && exit 3; exit 0\n"));
  std::vector<std::string> args = {"-j", "list", "a b"};
  auto out = exec.Query(args);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "out -j list a b\n");
  std::vector<std::string> failing = {"fail"};
  auto bad = exec.Query(failing);
  ASSERT_FALSE(bad.has_value());
  // The script printed "out fail" and "noise" before it left, yet Query's message carries the
  // status alone, unlike Apply's.
  EXPECT_EQ(bad.error().message(), "nft: exit status 3");
}

}  // namespace
}  // namespace korvantile::nft
