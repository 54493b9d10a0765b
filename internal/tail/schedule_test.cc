#include "internal/tail/schedule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/fake_clock.h"
#include "internal/tail/file.h"
#include "internal/tail/watcher.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tail {
namespace {

using ::testing::ElementsAre;

constexpr int64_t kBackOff = 2'000'000'000;
// A main loop's pass.
constexpr int64_t kPass = 200'000'000;

// Quiet files polled as an owner of many polls them: only those the
// schedule says are due, and every one of those.
class Scheduled : public ::testing::Test {
 protected:
  std::unique_ptr<File> Follow(const std::string& name, bool watched = true) {
    return std::make_unique<File>(name, dir_.File(name),
                                  FileOptions{.from_start = true,
                                              .idle_every_nanos = kBackOff,
                                              .clock = &clock_,
                                              .watcher = watched ? watcher_ : nullptr,
                                              .schedule = &schedule_});
  }
  // One pass: the watcher's news, then every due File polled; the lines
  // read, each as "input: text".
  std::vector<std::string> Pass() {
    (void)watcher_->Dispatch();
    std::vector<File*> due;
    schedule_.Due(clock_.MonotonicNanos(), &due);
    std::vector<std::string> got;
    for (File* f : due) {
      (void)f->Poll([&](const TailLine& l) {
        got.push_back(std::string(l.input) + ": " + std::string(l.text));
      });
    }
    return got;
  }
  std::vector<File*> Due() {
    std::vector<File*> due;
    schedule_.Due(clock_.MonotonicNanos(), &due);
    return due;
  }
  // Passes until the files fell quiet.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      (void)Pass();
      clock_.Advance(kBackOff);
    }
    (void)Pass();
  }
  void Append(const std::string& name, std::string_view text) const {
    std::ofstream(dir_.File(name), std::ios::app | std::ios::binary) << text;
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_;
  // As on a network file system: the quiet files' whole looks are due.
  Watcher partial_{WatcherOptions{.local_complete = false}};
  Watcher* watcher_ = &partial_;
  Schedule schedule_;
};

TEST_F(Scheduled, NewFilesAreDueAtOnceInTheOrderTheyJoined) {
  Append("b.log", "b1\n");
  Append("a.log", "a1\n");
  auto b = Follow("b.log");
  auto a = Follow("a.log");
  EXPECT_THAT(Due(), ElementsAre(b.get(), a.get()));
  EXPECT_THAT(Pass(), ElementsAre("b.log: b1", "a.log: a1"));
  // Read to their end: due again at once, for the read that finds nothing.
  EXPECT_THAT(Due(), ElementsAre(b.get(), a.get()));
  EXPECT_TRUE(Pass().empty());
  EXPECT_TRUE(Due().empty());
  b.reset();
  EXPECT_EQ(schedule_.size(), 1u);
}

// A quiet watched file is due only for its looks (its size, every
// kGrowthCheckNanos; the whole, every kWatchedCheckNanos), unless news makes
// it due at once; one without a watcher at the end of its back-off; and what
// brings it back.
TEST_F(Scheduled, QuietFilesAreDueOnlyWhenSomethingHappens) {
  struct Case {
    const char* name;
    bool watched;
    std::function<void()> change;
    std::vector<std::string> want;  // what the pass after the change reads
    int64_t wait;                   // how long after the change the pass comes
  };
  const Case cases[] = {
      {"a line, told by the directory",
       true,
       [&] { Append("app.log", "next\n"); },
       {"app.log: next"},
       kPass},
      {"rotated while quiet",
       true,
       [&] {
         ASSERT_EQ(std::rename(dir_.File("app.log").c_str(), dir_.File("app.log.1").c_str()), 0);
         Append("app.log", "fresh\n");
       },
       {"app.log: fresh"},
       kPass},
      {"made anew at a missing path",
       true,
       [&] {
         ASSERT_EQ(std::remove(dir_.File("app.log").c_str()), 0);
         (void)Pass();  // the follower keeps the removed file open
         Append("app.log", "again\n");
       },
       {"app.log: again"},
       kPass},
      {"without a watcher, at the end of the back-off",
       false,
       [&] { Append("app.log", "slow\n"); },
       {"app.log: slow"},
       kBackOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.File("app.log").c_str());
    std::remove(dir_.File("app.log.1").c_str());
    Append("app.log", "first\n");
    auto app = Follow("app.log", c.watched);
    auto other = Follow("other.log", c.watched);
    Settle();
    // Quiet: neither is due within the back-off.
    clock_.Advance(kBackOff - 1);
    EXPECT_TRUE(Due().empty());
    c.change();
    clock_.Advance(c.wait);
    EXPECT_EQ(Pass(), c.want);
    EXPECT_LE(Due().size(), 1u) << "the quiet one stays out";
  }
}

TEST_F(Scheduled, WatchedQuietFileSeesUntoldGrowthWithinSeconds) {
  // Where the watches may not tell every write (a network file system, or
  // an open file inotify could not watch), a change they do not tell (here:
  // no Dispatch) is read at the File's next look at its size, and not at
  // once.
  Watcher unwatched_open(WatcherOptions{.watch_files = false});
  for (Watcher* w : {&partial_, &unwatched_open}) {
    SCOPED_TRACE(w == &partial_ ? "told some" : "open file not watched");
    watcher_ = w;
    std::remove(dir_.File("app.log").c_str());
    Append("app.log", "a\n");
    auto app = Follow("app.log");
    Settle();
    Append("app.log", "b\n");
    std::vector<File*> due;
    int64_t waited = 0;
    for (; waited <= kGrowthCheckNanos + kBackOff; waited += kPass) {
      schedule_.Due(clock_.MonotonicNanos(), &due);
      if (!due.empty()) break;
      clock_.Advance(kPass);
    }
    ASSERT_THAT(due, ElementsAre(app.get()));
    EXPECT_GT(waited, 0);
    std::vector<std::string> got;
    ASSERT_TRUE(app->Poll([&](const TailLine& l) { got.emplace_back(l.text); }));
    EXPECT_THAT(got, ElementsAre("b"));
    app.reset();
    (void)w->Dispatch();
  }
}

TEST_F(Scheduled, WholeLooksOfFilesOpenedTogetherAreSpread) {
  clock_.Advance(kWatchedCheckNanos);  // a clock that has run a while
  constexpr int kFiles = 2 * kLookSteps;
  std::vector<std::unique_ptr<File>> files;
  for (int i = 0; i < kFiles; ++i) {
    Append("app" + std::to_string(i) + ".log", "");
    files.push_back(Follow("app" + std::to_string(i) + ".log"));
  }
  for (int64_t t = 0; t <= kWatchedCheckNanos; t += kPass) {  // passes as a main loop makes
    (void)Pass();
    clock_.Advance(kPass);
  }
  size_t most = 0;
  size_t looked = 0;
  for (int64_t t = 0; t <= kWatchedCheckNanos; t += kPass) {
    clock_.Advance(kPass);
    const size_t due = Due().size();
    most = std::max(most, due);
    looked += due;
    EXPECT_TRUE(Pass().empty());
  }
  EXPECT_GE(looked, static_cast<size_t>(kFiles)) << "each at least once in its look period";
  // The whole looks and the looks at the sizes (every kGrowthCheckNanos,
  // ten passes) are each spread.
  EXPECT_LE(most, static_cast<size_t>(kFiles / 4)) << "not all in one pass";
}

// On a local file system a quiet file whose open file is watched is never
// due until told, and due at once then.
TEST_F(Scheduled, QuietFileOnALocalFileSystemIsDueOnlyWhenTold) {
  Watcher local;
  watcher_ = &local;
  Append("app.log", "a\n");
  auto app = Follow("app.log");
  Settle();
  for (int64_t t = 0; t <= 2 * kWatchedCheckNanos; t += kPass) {
    clock_.Advance(kPass);
    ASSERT_TRUE(Pass().empty());
    ASSERT_TRUE(Due().empty());
  }
  Append("app.log", "b\n");
  EXPECT_THAT(Pass(), ElementsAre("app.log: b"));
  app.reset();
}

TEST_F(Scheduled, RotatedAwayFileIsDueEveryPassThroughItsGrace) {
  Append("app.log", "a\n");
  const int writer = ::open(dir_.File("app.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto app = Follow("app.log");
  Settle();
  ASSERT_EQ(std::rename(dir_.File("app.log").c_str(), dir_.File("app.log.1").c_str()), 0);
  Append("app.log", "");
  EXPECT_TRUE(Pass().empty());  // on the new file, the old one open
  for (int64_t t = 0; t + kPass < kRotationGraceNanos; t += kPass) {
    clock_.Advance(kPass);
    EXPECT_THAT(Due(), ElementsAre(app.get()));
    if (t == kPass) {
      ASSERT_EQ(::write(writer, "late\n", 5), 5);  // no news: the renamed file is not watched
      EXPECT_THAT(Pass(), ElementsAre("app.log: late"));
    } else {
      (void)Pass();
    }
  }
  ::close(writer);
  clock_.Advance(kRotationGraceNanos);
  (void)Pass();  // the grace ends: closed
  Settle();
  EXPECT_TRUE(Due().empty());
}

TEST_F(Scheduled, FailingReadIsDueEveryPassUntilItRecovers) {
  ASSERT_EQ(::mkfifo(dir_.File("app.log").c_str(), 0600), 0);
  auto app = Follow("app.log");
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_THAT(Due(), ElementsAre(app.get()));
    auto st = app->Poll([](const TailLine&) {});
    EXPECT_FALSE(st);
    clock_.Advance(kPass);
  }
  ASSERT_EQ(std::remove(dir_.File("app.log").c_str()), 0);
  Append("app.log", "read\n");
  EXPECT_THAT(Pass(), ElementsAre("app.log: read"));
  Settle();
  EXPECT_TRUE(Due().empty());
}

}  // namespace
}  // namespace korvantile::tail
