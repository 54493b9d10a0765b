/*
 * Drives Run with real programs, mostly short shell scripts, and checks the collected streams, the
 * exit and the faults of a failed start, a timeout and a stop. Sizes and times force the hard
 * cases: more data than a pipe holds, input nobody reads, and programs that would sleep for 30
 * seconds.
 */
#include "internal/proc/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/proc/environment.h"
#include "internal/proc/shell_testing.h"

namespace korvantile::proc {
namespace {

using namespace std::chrono_literals;

using testing::Shell;

TEST(RunTest, ProgramsAnswerAsExpected) {
  struct Case {
    const char* name;
    Spec spec;
    std::string out;
    std::string err;
    int code;
  };
  // The three lines must arrive in the order they were written, which two separate pipes could not
  // promise.
  Spec merged = Shell("echo out; echo err >&2; echo out2");
  merged.merge_stderr = true;
  // ${HOME-unset} prints "unset" only when HOME is absent, so the expected "this unset" shows that
  // nothing of this process's environment is added to the given one.
  Spec with_env = Shell("echo \"$ONLY\" \"${HOME-unset}\"");
  with_env.env = std::vector<std::string>{"ONLY=this"};
  Spec input = Shell("cat; echo end");
  input.input = "line one\nline two\n";
  const Case cases[] = {
      // Arguments reach the program as they are; nothing is expanded.
      {"arguments", Shell("printf '%s|' \"$@\"", {"a b", "$HOME", "*", ";echo x"}),
       "a b|$HOME|*|;echo x|", "", 0},
      {"exit status", Shell("echo partial; exit 3"), "partial\n", "", 3},
      {"separate streams", Shell("echo out; echo err >&2"), "out\n", "err\n", 0},
      {"merged streams", merged, "out\nerr\nout2\n", "", 0},
      {"own environment", with_env, "this unset\n", "", 0},
      {"input", input, "line one\nline two\nend\n", "", 0},
  };
  for (const auto& c : cases) {
    auto out = proc::Run(c.spec);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->out, c.out) << c.name;
    EXPECT_EQ(out->err, c.err) << c.name;
    EXPECT_EQ(out->exit.code, c.code) << c.name;
    EXPECT_FALSE(out->truncated) << c.name;
  }
}

TEST(RunTest, ExitTexts) {
  EXPECT_TRUE((Exit{0, 0}.Check().has_value()));
  EXPECT_EQ((Exit{2, 0}.Check().error().message()), "exit status 2");
  EXPECT_EQ((Exit{-1, 9}.Check().error().message()), "killed by signal 9");
  // $$ is the shell's own pid, so the program itself dies by the signal; Run still succeeds, as a
  // signal is part of Exit and not a fault.
  auto killed = proc::Run(Shell("kill -9 $$"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit.signal, 9);
}

TEST(RunTest, LargeInputAndOutputFlowTogether) {
  // Far beyond a pipe's buffer in both directions: writing all input before
  // reading any output would deadlock.
  Spec spec;
  spec.program = "cat";
  spec.input.assign(2 << 20, 'x');
  // A newline every 1000 bytes gives the data a pattern, so a lost or repeated piece shows as more
  // than a wrong length.
  for (std::size_t i = 0; i < spec.input.size(); i += 1000) spec.input[i] = '\n';
  auto out = proc::Run(spec);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Holds only while the Spec's default output limit is at least the 2 MiB sent here.
  EXPECT_EQ(out->out, spec.input);
}

TEST(RunTest, ProgramThatIgnoresItsInputDoesNotRaiseSigpipe) {
  // The default action of SIGPIPE would end this test binary.
  Spec spec = Shell("exec 0<&-; echo gone; exit 1");
  // 4 MiB is far beyond a pipe's default buffer, so input is still waiting to be written when the
  // shell closes its end.
  spec.input.assign(4 << 20, 'y');
  auto out = proc::Run(spec);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->out, "gone\n");
  EXPECT_EQ(out->exit.code, 1);
}

TEST(RunTest, OutputBeyondTheLimitIsDropped) {
  // The 100000 bytes exceed the usual 64 KiB pipe buffer, so head would block if reading stopped
  // at the limit, and the echo after it would never run. "tail" therefore shows that the rest was
  // read and dropped, and that a full standard output takes nothing from standard error's share.
  Spec spec = Shell("head -c 100000 /dev/zero; echo tail >&2");
  spec.output_limit = 1000;
  auto out = proc::Run(spec);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->out.size(), 1000u);
  EXPECT_EQ(out->err, "tail\n");
  EXPECT_TRUE(out->truncated);
}

TEST(RunTest, MissingProgramFailsToStart) {
  struct Case {
    const char* program;
  };
  // A bare name and a name with a slash must fail alike, with the errno text and kNotFound.
  for (const auto& c : {Case{"korvantile-no-such-program"}, Case{"/nonexistent/dir/prog"}}) {
    Spec spec;
    spec.program = c.program;
    auto out = proc::Run(spec);
    ASSERT_FALSE(out.has_value()) << c.program;
    EXPECT_EQ(out.error().message(),
              std::string("start ") + c.program + ": No such file or directory");
    EXPECT_TRUE(out.error().Is(errors::Code::kNotFound));
  }
}

TEST(RunTest, TimeoutKillsTheProgram) {
  // exec turns the shell itself into the sleep, so the kill ends it and no grandchild stays behind
  // holding the output pipes.
  Spec spec = Shell("echo started; exec sleep 30");
  spec.timeout = 200ms;
  auto begin = std::chrono::steady_clock::now();
  auto out = proc::Run(spec);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(errors::Code::kTimeout));
  EXPECT_EQ(out.error().message(), "sh: did not end within 200ms — killed");
  // Well under the 30s sleep, so passing means the program was cut short, yet loose enough for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

TEST(RunTest, StopEndsTheWaitAtOnce) {
  // Declared before the jthread, which joins when destroyed, so the source outlives the lambda
  // that refers to it.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto begin = std::chrono::steady_clock::now();
  auto out = proc::Run(Shell("exec sleep 30"), stop.get_token());
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(errors::Code::kCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);

  // A token stopped before the call never starts waiting.
  auto again = proc::Run(Shell("exec sleep 30"), stop.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(errors::Code::kCanceled));
}

}  // namespace
}  // namespace korvantile::proc
