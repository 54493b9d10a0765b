#include "internal/store/checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/store/store.h"
#include "internal/store/test_support.h"
#include "internal/testutil/eventually.h"

namespace korvantile::store {
namespace {

int64_t FileBytes(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

// Whether the last checkpoint is complete: the log's shared index says that
// every frame of the log is copied into the file. The file reaching its full
// size is not enough: the checkpoint still flushes the file and only then
// records the copy, and a write that begins before that appends to the log
// instead of starting it again. The index begins with two copies of a
// 48-byte header (the frame count at offset 16) and then the checkpoint's
// record (the frames copied first), in the machine's byte order.
bool LogCopied(const std::string& path) {
  constexpr std::streamoff kFramesAt = 16;
  constexpr std::streamoff kCopiedAt = 96;
  std::ifstream index(path + "-shm", std::ios::binary);
  uint32_t frames = 0;
  uint32_t copied = 0;
  index.seekg(kFramesAt).read(reinterpret_cast<char*>(&frames), sizeof frames);
  index.seekg(kCopiedAt).read(reinterpret_cast<char*>(&copied), sizeof copied);
  return index.good() && frames > 0 && copied == frames;
}

// The view Open makes copies its log into the file while it stays open, with
// no checkpoint asked of it, and the log is used again from its start after
// a copy, so that a long run of large batches keeps it a batch or two long
// instead of growing with every batch (five here); every row is still there.
TEST(Checkpointer, TheLogIsCopiedIntoTheFileAndStartedAgain) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Rows of about 2 KiB: a round is well over Checkpointer::kFrames pages.
  constexpr int kRounds = 5;
  constexpr int kRows = 3000;
  int64_t first_log = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(store->Begin().has_value());
    for (int i = 0; i < kRows; ++i) {
      const int n = round * kRows + i;
      Sanction s = Ban("10." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) +
                           "." + std::to_string(n & 255),
                       100, 1000);
      s.report_comment = std::string(2000, 'x');
      ASSERT_TRUE(store->AddSanction(s).has_value());
    }
    ASSERT_TRUE(store->Commit().has_value());
    ASSERT_TRUE(testutil::Eventually([&] { return LogCopied(path); }, testutil::kPatience,
                                     std::chrono::milliseconds(5)))
        << "round " << round;
    if (round == 0) first_log = FileBytes(path + "-wal");
  }
  EXPECT_GT(first_log, int64_t{Checkpointer::kFrames} * 4096);
  EXPECT_LT(FileBytes(path + "-wal"), 2 * first_log);
  auto rows = OpenRaw(path).QueryInt64("SELECT COUNT(*) FROM sanctions");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, kRounds * kRows);
}

// A checkpoint that cannot run (here: the pool it was given is closed) is
// counted each time it is due, and the first failure's error kept, for the
// owner to count and say.
TEST(Checkpointer, ACheckpointThatFailsIsCountedWithItsFirstError) {
  TestDir dir;
  sqlite::OpenOptions o;
  o.path = dir.File("agent.db");
  auto pool = sqlite::Pool::Open(o);
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  Checkpointer checkpointer;
  checkpointer.Start(pool->get());
  (*pool)->Close();
  const auto hook = checkpointer.Hook();
  EXPECT_EQ(checkpointer.Failures().count, 0);
  for (int due = 1; due <= 2; ++due) {
    EXPECT_FALSE(hook(Checkpointer::kFrames));
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (checkpointer.Failures().count < due && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(checkpointer.Failures().count, due);
  }
  const Checkpointer::Failed failed = checkpointer.Failures();
  ASSERT_TRUE(failed.first.has_value());
  EXPECT_FALSE(failed.first->message().empty());
}

}  // namespace
}  // namespace korvantile::store
