#include "internal/agent/log_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "internal/file/file.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

class TextCapture : public LineWriter {
 public:
  errors::Status Write(std::string_view line) override {
    text.append(line);
    ++writes;
    whole = whole && line.ends_with('\n');
    return {};
  }
  std::string text;
  int writes = 0;
  bool whole = true;  // every write ended with a whole line
};

std::string Read(const std::string& path) {
  auto got = file::ReadFile(path);
  return got ? *got : "<missing>";
}

class LogOutputTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  TextCapture stderr_;
  Output out_{stderr_};
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
};

TEST_F(LogOutputTest, PreludeIsCarriedIntoTheFileUpToItsBound) {
  const std::string line(100, 'x');
  std::string held;
  for (int i = 0; i < 1024; ++i) {  // 100 KiB of lines before the file is known
    const std::string l = std::to_string(i) + line + "\n";
    ASSERT_TRUE(out_.Write(l));
    if (held.size() < Output::kPreludeLimit) held += l;
  }
  ASSERT_TRUE(out_.AddFile(Path("agent.log")));
  ASSERT_TRUE(out_.Write("after\n"));
  EXPECT_EQ(Read(Path("agent.log")), held + "after\n");
  EXPECT_GE(held.size(), Output::kPreludeLimit);
  EXPECT_TRUE(stderr_.text.starts_with(held));  // standard error received every line
  EXPECT_GT(stderr_.text.size(), held.size() + 30 * 1024);
  EXPECT_TRUE(stderr_.text.ends_with("after\n"));
}

TEST_F(LogOutputTest, SettleDropsThePrelude) {
  ASSERT_TRUE(out_.Write("before\n"));
  out_.Settle();
  ASSERT_TRUE(out_.Write("settled\n"));
  ASSERT_TRUE(out_.AddFile(Path("agent.log")));
  ASSERT_TRUE(out_.Write("opened\n"));
  EXPECT_EQ(Read(Path("agent.log")), "opened\n");
  EXPECT_EQ(stderr_.text, "before\nsettled\nopened\n");
}

TEST_F(LogOutputTest, ReopensAfterRenameButNotAfterTruncation) {
  const std::string path = Path("agent.log");
  ASSERT_TRUE(out_.AddFile(path));
  ASSERT_TRUE(out_.Write("one\n"));
  ASSERT_TRUE(out_.CheckRotation());
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);  // in place: same file, lines continue at the end
  ASSERT_TRUE(out_.CheckRotation());
  ASSERT_TRUE(out_.Write("two\n"));
  EXPECT_EQ(Read(path), "two\n");

  ASSERT_EQ(std::rename(path.c_str(), Path("agent.log.1").c_str()), 0);
  ASSERT_TRUE(out_.Write("three\n"));  // still the moved file
  ASSERT_TRUE(out_.CheckRotation());
  ASSERT_TRUE(out_.Write("four\n"));
  EXPECT_EQ(Read(Path("agent.log.1")), "two\nthree\n");
  EXPECT_EQ(Read(path), "four\n");
}

TEST_F(LogOutputTest, MissingDirectoryIsCreatedAndAFailedOpenChangesNothing) {
  const std::string path = Path("a/b/agent.log");
  ASSERT_TRUE(out_.Write("held\n"));
  ASSERT_FALSE(out_.AddFile(dir_.path()));  // a directory cannot be opened for writing
  ASSERT_TRUE(out_.AddFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(Path("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~static_cast<unsigned>(umask(umask(0))));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~static_cast<unsigned>(umask(umask(0))));
  EXPECT_EQ(Read(path), "held\n");
  ASSERT_TRUE(out_.Close());
  ASSERT_TRUE(out_.Write("closed\n"));
  EXPECT_EQ(Read(path), "held\n");
}

// log_file in a directory others may write to: a link another user put at
// its name, at the start or in place of the file after a rotation, is
// refused with a message naming it; the link's target keeps its content and
// mode, and the lines go on to standard error (and to the file already
// open).
TEST_F(LogOutputTest, ALinkAtTheLogPathIsNotFollowed) {
  const std::string shared = Path("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  dir_.Write("passwd", "root:x:0:0\n");
  ASSERT_EQ(::chmod(Path("passwd").c_str(), 0644), 0);
  const std::string path = shared + "/agent.log";
  ASSERT_EQ(::symlink(Path("passwd").c_str(), path.c_str()), 0);

  ASSERT_TRUE(out_.Write("held\n"));
  auto refused = out_.AddFile(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "open " + path + ": a symbolic link — not followed: name the file itself");

  // The operator removes the link; the file opens, with the held lines.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_TRUE(out_.AddFile(path));
  EXPECT_EQ(Read(path), "held\n");
  // A link put in the file's place: the reopen refuses it, lines go on to
  // the file that was open.
  ASSERT_EQ(std::rename(path.c_str(), (shared + "/agent.log.1").c_str()), 0);
  ASSERT_EQ(::symlink(Path("passwd").c_str(), path.c_str()), 0);
  auto reopened = out_.CheckRotation();
  ASSERT_FALSE(reopened.has_value());
  EXPECT_NE(reopened.error().message().find(path + ": a symbolic link"), std::string::npos);
  ASSERT_TRUE(out_.Write("after\n"));
  EXPECT_EQ(Read(shared + "/agent.log.1"), "held\nafter\n");
  EXPECT_EQ(Read(Path("passwd")), "root:x:0:0\n");
  EXPECT_EQ(testutil::TempDir::ModeOf(Path("passwd")), 0644);
  EXPECT_NE(stderr_.text.find("after\n"), std::string::npos);
}

// A pass's lines go out together: one write to each destination at the
// end of the gathering, every line whole and once, in order; a file opened
// while lines are gathered gets them before its own, as the prelude does.
TEST_F(LogOutputTest, GatheredLinesAreWrittenTogetherInOrder) {
  const std::string path = Path("agent.log");
  {
    const Output::Gathering gathering(&out_);
    ASSERT_TRUE(out_.Write("before the file\n"));
    EXPECT_EQ(stderr_.writes, 0);
    ASSERT_TRUE(out_.AddFile(path));  // the held line goes to the file, once
    ASSERT_TRUE(out_.Write("one\n"));
    ASSERT_TRUE(out_.Write("two\n"));
    EXPECT_EQ(Read(path), "before the file\n");
    EXPECT_EQ(stderr_.text, "before the file\n");
  }
  EXPECT_EQ(Read(path), "before the file\none\ntwo\n");
  EXPECT_EQ(stderr_.text, "before the file\none\ntwo\n");
  EXPECT_EQ(stderr_.writes, 2);
  ASSERT_TRUE(out_.Write("after\n"));  // no longer gathered
  EXPECT_EQ(stderr_.writes, 3);
  EXPECT_EQ(Read(path), "before the file\none\ntwo\nafter\n");
}

// A long pass writes in steps of the bound, never a line split between
// them; what waits past the longest wait goes out with the next line.
TEST_F(LogOutputTest, GatheringWritesAtItsBoundAndAfterItsLongestWait) {
  const std::string line = std::string(99, 'x') + "\n";
  std::string all;
  out_.Gather();
  for (size_t i = 0; i < 3 * Output::kGatherLimit / line.size(); ++i) {
    ASSERT_TRUE(out_.Write(line));
    all += line;
  }
  // Two at the bound; a loaded machine may add one for the longest wait.
  EXPECT_GE(stderr_.writes, 2);
  EXPECT_LT(stderr_.writes, 10);
  out_.Release();
  EXPECT_EQ(stderr_.text, all);
  EXPECT_TRUE(stderr_.whole);
  const int before = stderr_.writes;

  out_.Gather();
  ASSERT_TRUE(out_.Write("early\n"));
  std::this_thread::sleep_for(Output::kGatherMaxWait + std::chrono::milliseconds(20));
  ASSERT_TRUE(out_.Write("late\n"));
  EXPECT_EQ(stderr_.text, all + "early\nlate\n");
  EXPECT_EQ(stderr_.writes, before + 1);
  out_.Release();
  EXPECT_EQ(stderr_.writes, before + 1);
}

}  // namespace
}  // namespace korvantile::agent
