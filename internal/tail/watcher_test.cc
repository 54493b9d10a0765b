#include "internal/tail/watcher.h"

#include <unistd.h>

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

  std::unique_ptr<File> Follow(const std::string& path) {
    return std::make_unique<File>(path, path,
                                  FileOptions{.from_start = true,
                                              .idle_every_nanos = kTwoSeconds,
                                              .clock = &clock_,
                                              .watcher = &watcher_});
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
  };
  const Case cases[] = {
      {"append", [this] { Append(dir_.File("app.log"), "b\n"); }, {"b"}},
      {"other file of the directory",
       [this] { Append(dir_.File("other.log"), "x\n"); }, {}},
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
    EXPECT_GT(watcher_.Dispatch(), 0);
    EXPECT_EQ(Poll(*app), c.want_app);
  }
}

TEST_F(Watched, FileMadeLaterWakesItsFollower) {
  auto app = Follow(dir_.File("app.log"));
  EXPECT_TRUE(Poll(*app).empty());  // missing: backs off
  Append(dir_.File("app.log"), "first\n");
  EXPECT_GT(watcher_.Dispatch(), 0);
  EXPECT_THAT(Poll(*app), ElementsAre("first"));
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

TEST_F(Watched, DestroyedFileIsForgotten) {
  Append(dir_.File("app.log"), "a\n");
  auto app = Follow(dir_.File("app.log"));
  EXPECT_THAT(Poll(*app), ElementsAre("a"));
  app.reset();
  Append(dir_.File("app.log"), "b\n");
  EXPECT_GT(watcher_.Dispatch(), 0);  // and nothing touched the gone File
}

}  // namespace
}  // namespace korvantile::tail
