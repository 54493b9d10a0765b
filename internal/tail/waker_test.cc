#include "internal/tail/waker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "internal/clock/fake_clock.h"
#include "internal/tail/file.h"
#include "internal/tail/watcher.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tail {
namespace {

class WakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(watcher_.failure(), "");
    path_ = dir_.File("app.log");
    dir_.Write("app.log", "");
    file_ = std::make_unique<File>(path_, path_,
                                   FileOptions{.idle_every_nanos = 2'000'000'000,
                                               .clock = &clock_,
                                               .watcher = &watcher_});
    // Open, so that its writes are told.
    ASSERT_TRUE(file_->Poll([](const TailLine&) {}));
  }
  void Append(std::string_view text) const {
    std::ofstream(path_, std::ios::app | std::ios::binary) << text;
  }
  bool WokenTimes(int n) const {
    return testutil::Eventually([&] { return wakes_.load() >= n; }, testutil::kPatience,
                                std::chrono::milliseconds(1));
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_;
  Watcher watcher_;
  std::string path_;
  std::unique_ptr<File> file_;
  std::atomic<int> wakes_{0};
};

// An append wakes the owner once; more appends while it has not read the
// events wake nothing more until it arms the Waker again, and a read of
// every event leaves nothing to wake for until the next append.
TEST_F(WakerTest, AnAppendWakesOncePerArm) {
  Waker waker(watcher_.fd(), [&] { ++wakes_; });
  Append("one\n");
  ASSERT_TRUE(WokenTimes(1));
  for (int i = 0; i < 100; ++i) Append("more\n");
  // Not armed: the Waker does not look at the descriptor.
  EXPECT_EQ(wakes_.load(), 1);
  // Armed with the events still unread: they wake at once.
  waker.Arm();
  ASSERT_TRUE(WokenTimes(2));
  EXPECT_GT(watcher_.Dispatch(), 0);
  waker.Arm();
  Append("last\n");
  ASSERT_TRUE(WokenTimes(3));
  EXPECT_EQ(wakes_.load(), 3);
}

// Destroyed while it waits in poll, the Waker ends at once; without a
// descriptor it starts nothing and never wakes.
TEST_F(WakerTest, EndsWhileWaitingAndDoesNothingWithoutADescriptor) {
  { Waker waiting(watcher_.fd(), [&] { ++wakes_; }); }
  {
    Waker none(-1, [&] { ++wakes_; });
    none.Arm();
    Append("line\n");
  }
  EXPECT_EQ(wakes_.load(), 0);
}

}  // namespace
}  // namespace korvantile::tail
