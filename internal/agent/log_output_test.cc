#include "internal/agent/log_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "internal/file/file.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

class TextCapture : public LineWriter {
 public:
  errors::Status Write(std::string_view line) override {
    text.append(line);
    return {};
  }
  std::string text;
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

}  // namespace
}  // namespace korvantile::agent
