#include "internal/tail/watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/fake_clock.h"
#include "internal/file/path.h"
#include "internal/tail/file.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tail {
namespace {

using ::testing::ElementsAre;

constexpr int64_t kTwoSeconds = 2'000'000'000;

// Files backing off on a clock that never moves: only a wake makes them
// read again.
class Watched : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(watcher_.failure(), ""); }

  std::unique_ptr<File> Follow(const std::string& path, Watcher* watcher = nullptr) {
    return std::make_unique<File>(path, path,
                                  FileOptions{.from_start = true,
                                              .idle_every_nanos = kTwoSeconds,
                                              .clock = &clock_,
                                              .watcher = watcher != nullptr ? watcher : &watcher_});
  }
  static std::vector<std::string> Poll(File& f) {
    std::vector<std::string> got;
    auto st = f.Poll([&](const TailLine& l) { got.emplace_back(l.text); });
    EXPECT_TRUE(st) << st.error().message();
    return got;
  }
  static void Append(const std::string& path, std::string_view text) {
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_;
  Watcher watcher_;
};

TEST_F(Watched, ChangeAtThePathWakesItsFileOnly) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> want_app;  // what app.log's follower reads after Dispatch
    bool told = true;                   // whether the change gives an event at all
  };
  const Case cases[] = {
      {"append", [this] { Append(dir_.File("app.log"), "b\n"); }, {"b"}},
      {"other file of the directory written",
       [this] { Append(dir_.File("other.log"), "x\n"); }, {}, false},
      {"renamed and made anew",
       [this] {
         ASSERT_EQ(std::rename(dir_.File("app.log").c_str(), dir_.File("app.log.1").c_str()),
                   0);
         Append(dir_.File("app.log"), "fresh\n");
       },
       {"fresh"}},
      {"truncated and refilled",
       [this] {
         ASSERT_EQ(::truncate(dir_.File("app.log").c_str(), 0), 0);
         Append(dir_.File("app.log"), "again\n");
       },
       {"again"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.File("app.log").c_str());
    Append(dir_.File("app.log"), "a\n");
    Append(dir_.File("other.log"), "");
    auto app = Follow(dir_.File("app.log"));
    EXPECT_THAT(Poll(*app), ElementsAre("a"));
    (void)watcher_.Dispatch();        // what making the files caused
    EXPECT_TRUE(Poll(*app).empty());  // backs off from here on
    c.change();
    EXPECT_TRUE(Poll(*app).empty());  // not woken yet
    EXPECT_EQ(watcher_.Dispatch() > 0, c.told);
    EXPECT_EQ(Poll(*app), c.want_app);
  }
}

// What inotify may not report on a network file system (here: no
// Dispatch, and a Watcher that takes no news as complete) still reaches a
// quiet follower, at the latest after kWatchedCheckNanos.
TEST_F(Watched, QuietFileWithoutNewsStillSeesChanges) {
  Watcher partial(WatcherOptions{.local_complete = false});
  struct Case {
    const char* name;
    const char* first;  // the file's bytes before the follower goes quiet
    std::function<void()> change;
    std::vector<std::string> want;
  };
  const std::string path = dir_.File("app.log");
  const Case cases[] = {
      {"append", "a\n", [&] { Append(path, "b\n"); }, {"b"}},
      {"half line held over the quiet time", "a\nhalf ", [&] { Append(path, "c\n"); },
       {"half c"}},
      {"refilled to the same size", "a\n",
       [&] {
         ASSERT_EQ(::truncate(path.c_str(), 0), 0);
         Append(path, "z\n");
       },
       {"z"}},
      {"renamed and made anew", "a\n",
       [&] {
         ASSERT_EQ(std::rename(path.c_str(), dir_.File("app.log.1").c_str()), 0);
         Append(path, "fresh\n");
       },
       {"fresh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    Append(path, c.first);
    auto app = Follow(path, &partial);
    EXPECT_THAT(Poll(*app), ElementsAre("a"));
    (void)partial.Dispatch();         // what making the file caused
    EXPECT_TRUE(Poll(*app).empty());  // quiet: backs off, its buffers released
    c.change();
    clock_.Advance(kWatchedCheckNanos);
    EXPECT_EQ(Poll(*app), c.want);
    (void)partial.Dispatch();
  }
}

// On a local file system the news is all: a quiet follower without news
// never looks, and another directory put at its directory's name above
// it, which inotify does not tell, is found by Check.
TEST_F(Watched, LocalDirectoryTellsEverythingAndCheckFindsItReplaced) {
  dir_.MakeDir("top/logs");
  const std::string path = dir_.File("top/logs/app.log");
  Append(path, "a\n");
  auto app = Follow(path);
  EXPECT_THAT(Poll(*app), ElementsAre("a"));
  (void)watcher_.Dispatch();
  EXPECT_TRUE(Poll(*app).empty());
  EXPECT_EQ(app->NextDue(), std::numeric_limits<int64_t>::max())
      << "its open file watched too: nothing to look at until told";
  ASSERT_EQ(std::rename(dir_.File("top").c_str(), dir_.File("top.old").c_str()), 0);
  dir_.MakeDir("top/logs");
  Append(path, "fresh\n");
  EXPECT_EQ(watcher_.Dispatch(), 0) << "nothing said of the watched directory";
  clock_.Advance(10 * kWatchedCheckNanos);
  EXPECT_TRUE(Poll(*app).empty());
  watcher_.Check();
  EXPECT_THAT(Poll(*app), ElementsAre("fresh"));
  Append(path, "later\n");
  EXPECT_GT(watcher_.Dispatch(), 0) << "the new directory is watched";
  EXPECT_THAT(Poll(*app), ElementsAre("later"));
}

// A directory replaced under an open file: removed (the open file holds
// it up, so inotify says only that the file went) or moved away (then the
// watch follows the old directory). Either way the follower looks at its
// path at every read until it opens it anew, with no news from the new
// directory, and the new directory is watched from then on.
TEST_F(Watched, DirectoryReplacedIsLookedAtWithoutNews) {
  struct Case {
    const char* name;
    std::function<void()> away;
  };
  const std::string logs = dir_.File("logs");
  const std::string path = dir_.File("logs/app.log");
  const Case cases[] = {
      {"removed",
       [&] {
         ASSERT_EQ(std::remove(path.c_str()), 0);
         ASSERT_EQ(::rmdir(logs.c_str()), 0);
       }},
      {"moved away",
       [&] { ASSERT_EQ(std::rename(logs.c_str(), dir_.File("logs.old").c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.File("logs.old"));
    dir_.MakeDir("logs");
    Append(path, "a\n");
    auto app = Follow(path);
    EXPECT_THAT(Poll(*app), ElementsAre("a"));
    (void)watcher_.Dispatch();
    EXPECT_TRUE(Poll(*app).empty());
    c.away();
    EXPECT_GT(watcher_.Dispatch(), 0);
    EXPECT_TRUE(Poll(*app).empty());
    dir_.MakeDir("logs");
    Append(path, "fresh\n");
    EXPECT_EQ(watcher_.Dispatch(), 0);  // the new directory says nothing
    clock_.Advance(kTwoSeconds);
    EXPECT_THAT(Poll(*app), ElementsAre("fresh"));
    EXPECT_TRUE(Poll(*app).empty());
    Append(path, "later\n");
    EXPECT_GT(watcher_.Dispatch(), 0);
    EXPECT_THAT(Poll(*app), ElementsAre("later"));
    app.reset();
    std::filesystem::remove_all(logs);
    (void)watcher_.Dispatch();
  }
}

TEST_F(Watched, FileMadeLaterWakesItsFollower) {
  auto app = Follow(dir_.File("app.log"));
  EXPECT_TRUE(Poll(*app).empty());  // missing: backs off
  Append(dir_.File("app.log"), "first\n");
  EXPECT_GT(watcher_.Dispatch(), 0);
  EXPECT_THAT(Poll(*app), ElementsAre("first"));
}

// A write through another name of the followed file (a hard link in
// another directory, which its directory's watch does not tell) is told by
// the watch on the open file, and read at once. Where the open file cannot
// be watched (inotify's watches all taken), such a write, and one whose
// event was lost (here: never dispatched), is read at the follower's next
// look at its open file's size, within kGrowthCheckNanos. The real clock is
// not used: the fake one shows the bound exactly.
TEST_F(Watched, WritesThroughAnyNameAreReadAtOnceOrWithinSeconds) {
  dir_.MakeDir("logs");
  dir_.MakeDir("elsewhere");
  const std::string path = dir_.File("logs/app.log");
  Watcher unwatched_open(WatcherOptions{.watch_files = false});
  struct Case {
    const char* name;
    Watcher* watcher;
    std::function<void()> append;
    bool dispatch;  // whether the events are read before the polls
    bool at_once;   // read at the next poll, else within kGrowthCheckNanos
  };
  const Case cases[] = {
      {"through a hard link in another directory", &watcher_,
       [&] { Append(dir_.File("elsewhere/app.log"), "b\n"); }, true, true},
      {"through a hard link, the open file not watched", &unwatched_open,
       [&] { Append(dir_.File("elsewhere/app.log"), "b\n"); }, true, false},
      {"through its own name, the open file not watched, the event lost", &unwatched_open,
       [&] { Append(path, "b\n"); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    std::remove(dir_.File("elsewhere/app.log").c_str());
    Append(path, "a\n");
    ASSERT_EQ(::link(path.c_str(), dir_.File("elsewhere/app.log").c_str()), 0);
    auto app = Follow(path, c.watcher);
    EXPECT_THAT(Poll(*app), ElementsAre("a"));
    (void)c.watcher->Dispatch();      // what making the files caused
    EXPECT_TRUE(Poll(*app).empty());  // quiet, nothing told
    clock_.Advance(kGrowthCheckNanos);
    EXPECT_TRUE(Poll(*app).empty()) << "nothing changed";
    c.append();
    if (c.dispatch) (void)c.watcher->Dispatch();
    if (c.at_once) {
      EXPECT_THAT(Poll(*app), ElementsAre("b"));
    } else {
      EXPECT_TRUE(Poll(*app).empty()) << "nothing told, the size looked at a moment ago";
      clock_.Advance(kGrowthCheckNanos - 1);
      EXPECT_TRUE(Poll(*app).empty());
      clock_.Advance(1);
      EXPECT_THAT(Poll(*app), ElementsAre("b"));
    }
    app.reset();
    (void)c.watcher->Dispatch();
  }
}

TEST_F(Watched, LinkIsWatchedAtItsTarget) {
  dir_.MakeDir("real");
  dir_.MakeDir("logs");
  const std::string target = dir_.File("real/app.log");
  Append(target, "a\n");
  ASSERT_EQ(::symlink(target.c_str(), dir_.File("logs/app.log").c_str()), 0);
  auto app = Follow(dir_.File("logs/app.log"));
  EXPECT_THAT(Poll(*app), ElementsAre("a"));
  EXPECT_TRUE(Poll(*app).empty());
  Append(target, "b\n");
  EXPECT_GT(watcher_.Dispatch(), 0);
  EXPECT_THAT(Poll(*app), ElementsAre("b"));
}

// What a listing of a watched directory gives changes only with a later
// stamp; writes to its files leave the stamp as it was.
TEST_F(Watched, NamesChangedInADirectoryGiveItALaterStamp) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool later;
  };
  dir_.MakeDir("logs");
  const std::string logs = file::RealPath(dir_.File("logs"));
  const Case cases[] = {
      {"a followed file written", [&] { Append(logs + "/app.log", "b\n"); }, false},
      {"its mode changed", [&] { ASSERT_EQ(::chmod((logs + "/app.log").c_str(), 0600), 0); },
       false},
      {"a file made", [&] { Append(logs + "/new.log", ""); }, true},
      {"a file renamed",
       [&] { ASSERT_EQ(std::rename((logs + "/new.log").c_str(), (logs + "/new.log.1").c_str()), 0); },
       true},
      {"a file removed", [&] { ASSERT_EQ(std::remove((logs + "/new.log.1").c_str()), 0); }, true},
  };
  EXPECT_EQ(watcher_.Changed(logs), std::nullopt) << "not watched yet";
  Append(dir_.File("logs/app.log"), "a\n");
  auto app = Follow(dir_.File("logs/app.log"));
  (void)watcher_.Dispatch();
  std::optional<uint64_t> stamp = watcher_.Changed(logs);
  ASSERT_TRUE(stamp.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    (void)watcher_.Dispatch();
    const std::optional<uint64_t> now = watcher_.Changed(logs);
    ASSERT_TRUE(now.has_value());
    if (c.later) {
      EXPECT_GT(*now, *stamp);
    } else {
      EXPECT_EQ(*now, *stamp);
    }
    stamp = now;
  }
  // Another directory at the name: not the watched one.
  ASSERT_EQ(std::rename(logs.c_str(), dir_.File("logs.old").c_str()), 0);
  dir_.MakeDir("logs");
  EXPECT_EQ(watcher_.Changed(logs), std::nullopt);
  (void)watcher_.Dispatch();
  EXPECT_EQ(watcher_.Changed(logs), std::nullopt);
  // Watched anew when its follower opens the path again: a later stamp.
  Append(dir_.File("logs/app.log"), "c\n");
  clock_.Advance(kTwoSeconds);
  EXPECT_THAT(Poll(*app), ElementsAre("c"));
  ASSERT_TRUE(watcher_.Changed(logs).has_value());
  EXPECT_GT(*watcher_.Changed(logs), *stamp);
}

TEST_F(Watched, DestroyedFileIsForgotten) {
  Append(dir_.File("app.log"), "a\n");
  auto app = Follow(dir_.File("app.log"));
  EXPECT_THAT(Poll(*app), ElementsAre("a"));
  app.reset();
  // Its open file's watch ended, its place told of: nothing touches the
  // gone File.
  Append(dir_.File("app.log"), "b\n");
  ASSERT_EQ(std::rename(dir_.File("app.log").c_str(), dir_.File("app.log.1").c_str()), 0);
  EXPECT_GT(watcher_.Dispatch(), 0);
}

}  // namespace
}  // namespace korvantile::tail
