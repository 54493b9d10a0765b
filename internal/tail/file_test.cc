#include "internal/tail/file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Numbered lines from..to-1, each distinct: "line 7 of the log".
std::string Numbered(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + " of the log\n";
  return out;
}

TEST_F(Follower, RefilledFileIsReadFromItsStart) {
  // 200 lines read, then the file emptied in place (after a copy, as
  // copytruncate does) and written again before the next poll, all within
  // one idle back-off: whatever the refill's length, it is read whole.
  struct Case {
    const char* name;
    std::string before;
    std::string refill;
    std::vector<std::string> want;  // empty: the refill's lines
  };
  const std::string old = Numbered(0, 200);
  std::string same_size = old;  // as long, other bytes: "Line 7 of the Log"
  std::replace(same_size.begin(), same_size.end(), 'l', 'L');
  const Case cases[] = {
      {"shorter", old, Numbered(500, 600), {}},
      {"equal", old, same_size, {}},
      {"longer", old, Numbered(500, 800), {}},
      {"rewritten to a longer first line", "short first line\n",
       "much longer first line than before\n", {"much longer first line than before"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replace("");
    clock::FakeClock clock;
    Make({.from_start = true, .idle_every_nanos = 2'000'000'000, .clock = &clock});
    Append(c.before);
    EXPECT_FALSE(Poll().empty());
    const int64_t read = file_->position().offset;
    std::ifstream in(Path(), std::ios::binary);
    std::ofstream(dir_.File("app.log.1"), std::ios::binary) << in.rdbuf();
    ASSERT_EQ(::truncate(Path().c_str(), 0), 0);
    Append(c.refill);
    clock.Advance(1);
    const std::vector<std::string> got = Poll();
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_EQ(got.size(), static_cast<size_t>(std::count(c.refill.begin(), c.refill.end(), '\n')));
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front() + "\n", c.refill.substr(0, got.front().size() + 1));
    }
    EXPECT_EQ(file_->position().offset, static_cast<int64_t>(c.refill.size())) << read;
    Append("next\n");  // and follows the refilled file on
    EXPECT_THAT(Poll(), ElementsAre("next"));
  }
}

TEST_F(Follower, GrowingFileIsNotReadAgain) {
  // Appends that keep the bytes read are never taken for a refill, however
  // the reads fall against the fingerprints' lengths.
  Make({.from_start = true});
  int total = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string piece = Numbered(total, total + round % 7);
    Append(piece);
    EXPECT_EQ(Poll().size(), static_cast<size_t>(round % 7));
    total += round % 7;
  }
  Append("tail without newline");
  EXPECT_TRUE(Poll().empty());
  Append(" ends here\n");
  EXPECT_THAT(Poll(), ElementsAre("tail without newline ends here"));
}

TEST_F(Follower, RotationReadsOldRestThenNewFileInOneCall) {
  clock::FakeClock clock;
  Make({.from_start = true, .clock = &clock});
  Append("a\n");
  EXPECT_THAT(Poll(), ElementsAre("a"));
  Append("b\nunterminated");
  const Identity old_ident = file_->position().ident;
  ASSERT_EQ(std::rename(Path().c_str(), dir_.File("app.log.1").c_str()), 0);
  Append("n1\nn2\n");
  EXPECT_THAT(Poll(), ElementsAre("b", "n1", "n2"));
  EXPECT_EQ(got_[0].position.ident, old_ident);
  EXPECT_NE(got_[1].position.ident, old_ident);
  EXPECT_EQ(got_[2].position.offset, 6);
  EXPECT_TRUE(Poll().empty());  // nothing delivered twice
  // The old file's unterminated line goes out once, when its grace ends.
  clock.Advance(kRotationGraceNanos);
  EXPECT_THAT(Poll(), ElementsAre("unterminated"));
  EXPECT_EQ(got_[0].position.ident, old_ident);
  EXPECT_EQ(got_[0].position.offset, 16);
  EXPECT_TRUE(Poll().empty());
}

TEST_F(Follower, WriterAppendingToTheRenamedFileLosesNoLine) {
  // logrotate renames the log and makes a new one; the service writes on
  // to the old one until it reopens its log.
  clock::FakeClock clock;
  constexpr int64_t kTwoSeconds = 2'000'000'000;
  Make({.from_start = true, .idle_every_nanos = kTwoSeconds, .clock = &clock});
  Append("before\n");
  const int writer = ::open(Path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_THAT(Poll(), ElementsAre("before"));
  ASSERT_EQ(std::rename(Path().c_str(), dir_.File("app.log.1").c_str()), 0);
  Append("");  // the new, empty log
  EXPECT_TRUE(Poll().empty());  // switched to the new file
  ASSERT_EQ(::write(writer, "late\nhalf", 9), 9);
  clock.Advance(kRotationGraceNanos - 1);
  EXPECT_THAT(Poll(), ElementsAre("late"));  // no back-off while the old file is open
  ASSERT_EQ(::write(writer, " done\n", 6), 6);
  clock.Advance(kRotationGraceNanos - 1);  // quiet time counts from the last growth
  EXPECT_THAT(Poll(), ElementsAre("half done"));
  ::close(writer);  // the service reopened its log
  Append("new\n");
  EXPECT_THAT(Poll(), ElementsAre("new"));
  clock.Advance(kRotationGraceNanos);
  EXPECT_TRUE(Poll().empty());  // the old file closed with nothing left
  Append("more\n");
  clock.Advance(kTwoSeconds);
  EXPECT_THAT(Poll(), ElementsAre("more"));
  EXPECT_EQ(got_[0].position.offset, 9);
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
    EXPECT_EQ(file_->Unread(), static_cast<int64_t>(text.size()) - file_->position().offset);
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

TEST_F(Follower, PathThroughAFileIsMissing) {
  Append("a\n");
  File f("x", Path() + "/inner", {});
  // ENOTDIR counts as missing, as a directory not made yet would.
  EXPECT_TRUE(f.Poll([](const TailLine&) {}));
}

TEST_F(Follower, OnlyRegularFilesAreRead) {
  // Whatever is put at the path, a call returns at once with an error that
  // names the path and what is there, and a regular file put back is read.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* kind;
  };
  const Case cases[] = {
      {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a named pipe"},
      {"socket",
       [](const std::string& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(s, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       "a socket"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "a directory"},
      {"character device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "a character device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool was_a_file : {false, true}) {
      std::filesystem::remove_all(Path());
      Make({.from_start = true});
      if (was_a_file) {
        Append("one\n");
        EXPECT_THAT(Poll(), ElementsAre("one"));
        ASSERT_EQ(::unlink(Path().c_str()), 0);
      }
      c.make(Path());
      for (int call = 0; call < 2; ++call) {
        auto st = file_->Poll([](const TailLine&) { ADD_FAILURE() << "a line"; });
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().code(), errors::Code::kInvalid);
        EXPECT_EQ(st.error().message(),
                  "tail " + Path() + ": " + c.kind + ", not a regular file — not read");
      }
      std::filesystem::remove_all(Path());
      Append("two\n");
      EXPECT_THAT(Poll(), ElementsAre("two"));
    }
  }
}

}  // namespace
}  // namespace korvantile::tail
