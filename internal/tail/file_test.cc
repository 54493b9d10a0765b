#include "internal/tail/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tail {
namespace {

using ::testing::ElementsAre;

struct Got {
  std::string text;
  bool truncated = false;
  Position position;
};

// Follows one path in a temporary directory and collects what each poll gives.
class Follower : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("app.log"); }

  void Make(FileOptions options = {}) {
    file_ = std::make_unique<File>("app", Path(), std::move(options));
  }

  std::vector<std::string> Poll() {
    got_.clear();
    auto st = file_->Poll([&](const TailLine& l) {
      EXPECT_EQ(l.input, "app");
      got_.push_back(Got{std::string(l.text), l.truncated, l.position});
    });
    EXPECT_TRUE(st) << st.error().message();
    std::vector<std::string> texts;
    for (const Got& g : got_) texts.push_back(g.text);
    return texts;
  }

  void Append(std::string_view text) const {
    std::ofstream out(Path(), std::ios::app | std::ios::binary);
    out << text;
  }
  void Replace(std::string_view text) const {
    std::ofstream out(Path(), std::ios::trunc | std::ios::binary);
    out << text;
  }

  testutil::TempDir dir_;
  std::unique_ptr<File> file_;
  std::vector<Got> got_;
};

TEST_F(Follower, MissingFileIsReadFromItsStartOnceCreated) {
  Make();  // to start at the end, as the agent's followers of files found at start
  EXPECT_TRUE(Poll().empty());
  EXPECT_TRUE(Poll().empty());
  Append("first\nsecond\n");
  EXPECT_THAT(Poll(), ElementsAre("first", "second"));
  EXPECT_EQ(got_[1].position.offset, 13);
}

TEST_F(Follower, StartsAtEndOfExistingFile) {
  Append("old\n");
  Make();
  EXPECT_TRUE(Poll().empty());
  Append("new\n");
  EXPECT_THAT(Poll(), ElementsAre("new"));
}

TEST_F(Follower, HoldsBackBytesAfterLastNewline) {
  Make({.from_start = true});
  Append("abc");
  EXPECT_TRUE(Poll().empty());
  EXPECT_EQ(file_->position().offset, 3);
  Append("def\n\nx\r\n");
  EXPECT_THAT(Poll(), ElementsAre("abcdef", "", "x\r"));
  EXPECT_EQ(got_[0].position.offset, 7);
}

TEST_F(Follower, TruncationRestartsAtFirstByteAndDropsHalfLine) {
  struct Case {
    const char* name;
    bool copy_first;  // copy-and-truncate, as logrotate's copytruncate does
  };
  for (const Case& c : {Case{"in place", false}, Case{"copy and truncate", true}}) {
    SCOPED_TRACE(c.name);
    Replace("");
    Make({.from_start = true});
    Append("one\ntwo\nhalf");
    EXPECT_THAT(Poll(), ElementsAre("one", "two"));
    if (c.copy_first) {
      std::ifstream in(Path(), std::ios::binary);
      std::ofstream(dir_.File("app.log.1"), std::ios::binary) << in.rdbuf();
    }
    ASSERT_EQ(::truncate(Path().c_str(), 0), 0);
    Append("3\n");  // shorter than what was read
    EXPECT_THAT(Poll(), ElementsAre("3"));
    EXPECT_EQ(file_->position().offset, 2);
  }
}

TEST_F(Follower, RotationReadsOldRestThenNewFileInOneCall) {
  Make({.from_start = true});
  Append("a\n");
  EXPECT_THAT(Poll(), ElementsAre("a"));
  Append("b\nunterminated");
  const Identity old_ident = file_->position().ident;
  ASSERT_EQ(std::rename(Path().c_str(), dir_.File("app.log.1").c_str()), 0);
  Append("n1\nn2\n");
  EXPECT_THAT(Poll(), ElementsAre("b", "unterminated", "n1", "n2"));
  EXPECT_EQ(got_[1].position.ident, old_ident);
  EXPECT_EQ(got_[1].position.offset, 16);
  EXPECT_NE(got_[2].position.ident, old_ident);
  EXPECT_EQ(got_[3].position.offset, 6);
  EXPECT_TRUE(Poll().empty());  // nothing delivered twice
}

TEST_F(Follower, VanishedPathIsNoRotation) {
  Make({.from_start = true});
  Append("a\n");
  const int writer = ::open(Path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_THAT(Poll(), ElementsAre("a"));
  ASSERT_EQ(::unlink(Path().c_str()), 0);
  ASSERT_EQ(::write(writer, "b\n", 2), 2);
  EXPECT_THAT(Poll(), ElementsAre("b"));
  ::close(writer);
  Append("fresh\n");  // a new file at the path is a rotation
  EXPECT_THAT(Poll(), ElementsAre("fresh"));
}

TEST_F(Follower, LongLinesAreCutToTheLimit) {
  struct Case {
    const char* name;
    int64_t max_line;
    size_t length;
    bool split;  // written in two pieces, polled between them
    size_t want_length;
    bool want_truncated;
  };
  const Case cases[] = {
      {"300000 bytes at the default limit", 0, 300000, false, 262144, true},
      {"exactly the limit", 10, 10, false, 10, false},
      {"one past the limit", 10, 11, false, 10, true},
      {"exactly the limit, split", 10, 10, true, 10, false},
      {"one past the limit, split", 10, 11, true, 10, true},
      {"filled pending line then more", 4, 9, true, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replace("");
    Make({.from_start = true, .max_line = c.max_line});
    const std::string line(c.length, 'x');
    if (c.split) {
      Append(line.substr(0, c.length / 2));
      EXPECT_TRUE(Poll().empty());
      Append(line.substr(c.length / 2) + "\nnext\n");
    } else {
      Append(line + "\nnext\n");
    }
    auto texts = Poll();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].size(), c.want_length);
    EXPECT_EQ(got_[0].truncated, c.want_truncated);
    EXPECT_EQ(got_[0].position.offset, static_cast<int64_t>(c.length + 1));
    EXPECT_EQ(texts[1], "next");
    EXPECT_FALSE(got_[1].truncated);
  }
}

TEST_F(Follower, BacklogIsDeliveredOverSeveralCalls) {
  std::string text;
  for (int i = 0; i < 120000; ++i) text += std::to_string(i % 10) + "\n";  // 2 bytes a line
  Append(text);
  Make({.from_start = true});
  int total = 0;
  int calls = 0;
  bool in_order = true;
  for (; calls < 10; ++calls) {
    int n = 0;
    ASSERT_TRUE(file_->Poll([&](const TailLine& l) {
      in_order = in_order && l.text == std::to_string(total % 10);
      ++total;
      ++n;
    }));
    if (calls == 0) {
      EXPECT_GE(n, kMaxLinesPerCall);
      EXPECT_LE(n, kMaxLinesPerCall + static_cast<int>(kChunkSize / 2));
    }
    if (n == 0) break;
  }
  EXPECT_EQ(total, 120000);
  EXPECT_TRUE(in_order);
  EXPECT_GE(calls, 2);
}

TEST_F(Follower, ResumeFitsOnlyTheSameFileWithinItsSize) {
  Append("0123456789\nabc\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  const Identity same{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  struct Case {
    const char* name;
    Position resume;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"same file", {same, 11}, {"abc"}},
      {"same file at its size", {same, 15}, {}},
      {"offset beyond the size", {same, 16}, {"0123456789", "abc"}},
      {"another file", {{same.dev, same.ino + 1}, 11}, {"0123456789", "abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make({.resume = c.resume});
    EXPECT_EQ(Poll(), c.want);
  }
}

TEST_F(Follower, IdleBackOffSkipsReadsUntilIntervalPasses) {
  clock::FakeClock clock;
  constexpr int64_t kTwoSeconds = 2'000'000'000;
  Make({.from_start = true, .idle_every_nanos = kTwoSeconds, .clock = &clock});
  EXPECT_TRUE(Poll().empty());  // nothing: backs off for two seconds
  Append("a\n");
  clock.Advance(kTwoSeconds - 1);
  EXPECT_TRUE(Poll().empty());
  clock.Advance(1);
  EXPECT_THAT(Poll(), ElementsAre("a"));
  Append("b\n");
  EXPECT_THAT(Poll(), ElementsAre("b"));  // lines came: no back-off
  EXPECT_TRUE(Poll().empty());            // quiet again: backs off
  Append("c\n");
  EXPECT_TRUE(Poll().empty());
  std::vector<std::string> now;
  ASSERT_TRUE(file_->PollNow([&](const TailLine& l) { now.emplace_back(l.text); }));
  EXPECT_THAT(now, ElementsAre("c"));
  Append("d\n");
  EXPECT_THAT(Poll(), ElementsAre("d"));  // PollNow found lines and cleared the back-off
}

TEST_F(Follower, CloseKeepsPositionAndReopensAtStart) {
  Make({.from_start = true});
  Append("a\n");
  EXPECT_THAT(Poll(), ElementsAre("a"));
  ASSERT_TRUE(file_->Close());
  EXPECT_EQ(file_->position().offset, 2);
  ASSERT_TRUE(file_->Close());
  EXPECT_THAT(Poll(), ElementsAre("a"));
}

TEST_F(Follower, UnreadablePathIsAnErrorNamingIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Append("a\n");
  ASSERT_EQ(::chmod(Path().c_str(), 0), 0);
  Make({.from_start = true});
  auto st = file_->Poll([](const TailLine&) {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(Path()), std::string::npos);
}

TEST_F(Follower, PathThroughAFileIsAnError) {
  Append("a\n");
  File f("x", Path() + "/inner", {});
  // ENOTDIR counts as missing, as a directory not made yet would.
  EXPECT_TRUE(f.Poll([](const TailLine&) {}));
  File dir("d", dir_.path(), {.from_start = true});
  auto st = dir.Poll([](const TailLine&) {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(dir_.path()), std::string::npos);
}

}  // namespace
}  // namespace korvantile::tail
