#include "internal/store/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/store/store.h"
#include "internal/store/test_support.h"

namespace korvantile::store {
namespace {

// Rows are inserted as the operator's tool does: verb, argument, request time.
void Request(const std::string& path, std::string_view verb, std::string_view argument,
             int64_t at) {
  auto conn = OpenRaw(path);
  ASSERT_TRUE(conn.Exec("INSERT INTO commands (verb, argument, requested_at) VALUES (?, ?, ?)",
                        verb, argument, at)
                  .has_value());
}

TEST(Commands, PendingOldestFirstAndAnswers) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  Request(path, "unban", "192.0.2.7", 100);
  Request(path, "exempt", "198.51.100.0/24 2h", 101);
  Request(path, "replay", "", 102);
  Request(path, "lift", "2001:db8::1", 103);
  {
    // Answered with an empty result: still answered, not pending.
    auto conn = OpenRaw(path);
    ASSERT_TRUE(conn.Exec("UPDATE commands SET done_at = 150 WHERE id = 4").has_value());
  }

  auto pending = store->PendingCommands();
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  ASSERT_EQ(pending->size(), 3u);
  EXPECT_EQ((*pending)[0].id, 1);
  EXPECT_EQ((*pending)[0].verb, "unban");
  EXPECT_EQ((*pending)[0].argument, "192.0.2.7");
  EXPECT_EQ(UnixSeconds((*pending)[0].at), 100);
  EXPECT_EQ((*pending)[1].argument, "198.51.100.0/24 2h");
  EXPECT_EQ((*pending)[2].verb, "replay");

  ASSERT_TRUE(store->Answer(2, "exempted", FromUnixSeconds(200)).has_value());
  ASSERT_TRUE(store->Answer(2, "exempted again", FromUnixSeconds(210)).has_value());
  ASSERT_TRUE(
      store->Answer(99, "nobody", FromUnixSeconds(220)).has_value());  // unknown id: no change
  pending = store->PendingCommands();
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].id, 1);
  EXPECT_EQ((*pending)[1].id, 3);

  auto conn = OpenRaw(path);
  auto row = conn.QueryOne("SELECT done_at, result FROM commands WHERE id = 2");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((**row).Int64(0), 210);
  EXPECT_EQ((**row).Text(1), "exempted again");
  EXPECT_EQ(*conn.QueryInt64("SELECT COUNT(*) FROM commands"), 4);
}

// An enrolment's row carries the join token: its answer empties the
// argument in the same statement, so the token goes exactly when the row
// is answered, and a batch that never commits leaves both as they were.
TEST(Commands, AnswerBlankingEmptiesTheArgumentWithTheAnswer) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  Request(path, "enrol", "join-token-secret", 100);
  Request(path, "enrol", "another-secret", 101);
  ASSERT_TRUE(store->Begin().has_value());
  ASSERT_TRUE(store->AnswerBlanking(1, "enrolment failed: refused", FromUnixSeconds(200)));
  EXPECT_EQ(store->Writes(), 1);
  ASSERT_TRUE(store->Commit().has_value());
  ASSERT_TRUE(store->Begin().has_value());
  ASSERT_TRUE(store->AnswerBlanking(2, "enrolled", FromUnixSeconds(210)));
  ASSERT_TRUE(store->Close().has_value());  // rolls the open batch back

  auto conn = OpenRaw(path);
  auto rows = conn.Query("SELECT argument, result, done_at FROM commands ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text(0), "");
  EXPECT_EQ((*rows)[0].Text(1), "enrolment failed: refused");
  EXPECT_EQ((*rows)[0].Int64(2), 200);
  EXPECT_EQ((*rows)[1].Text(0), "another-secret");
  EXPECT_TRUE((*rows)[1].IsNull(2));
}

// The join token leaves no copy in the file nor in its write-ahead log,
// though the tool's insert put it there; a reader that keeps the log from
// being emptied only puts the wipe off to the next commit.
TEST(Commands, TheBlankedTokenLeavesNoCopyOnDisk) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  const auto on_disk = [&path](std::string_view text) {
    return TestDir::Read(path).find(text) != std::string::npos ||
           TestDir::Read(path + "-wal").find(text) != std::string::npos;
  };
  Request(path, "enrol", "join-token-secret", 100);
  ASSERT_TRUE(on_disk("join-token-secret"));
  {
    auto reader = OpenRaw(path);
    ASSERT_TRUE(reader.Exec("BEGIN").has_value());
    ASSERT_TRUE(reader.QueryInt64("SELECT COUNT(*) FROM commands").has_value());
    ASSERT_TRUE(store->AnswerBlanking(1, "enrolment failed", FromUnixSeconds(200)));
    EXPECT_TRUE(on_disk("join-token-secret"));  // the log could not be emptied
    ASSERT_TRUE(reader.Exec("COMMIT").has_value());
  }
  ASSERT_TRUE(store->Begin().has_value());
  ASSERT_TRUE(store->Answer(1, "enrolment failed", FromUnixSeconds(201)));
  ASSERT_TRUE(store->Commit().has_value());
  EXPECT_FALSE(on_disk("join-token-secret"));
}

// The tool inserts through its own view while the agent's batch is open
// and has written: the insert waits for the commit and is taken up at the
// next read.
TEST(Commands, RequestDuringABatchWaitsAndIsReadNextTime) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->Begin().has_value());
  ASSERT_TRUE(store->Answer(1, "none", FromUnixSeconds(100)).has_value());  // takes the lock
  EXPECT_TRUE(store->PendingCommands()->empty());
  std::jthread tool([&] { Request(path, "unban", "192.0.2.7", 100); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(store->Commit().has_value());
  tool.join();
  auto pending = store->PendingCommands();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->size(), 1u);
}

// A note leaves the row pending; the answer replaces it; an answered row
// keeps its answer.
TEST(Commands, NotePendingKeepsTheRowPending) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  Request(path, "replay", "7d", 100);
  Request(path, "unban", "192.0.2.7", 101);
  ASSERT_TRUE(store->Answer(2, "was not banned", FromUnixSeconds(150)));
  ASSERT_TRUE(store->NotePending(1, "stopped"));
  ASSERT_TRUE(store->NotePending(2, "stopped"));
  auto pending = store->PendingCommands();
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].id, 1);
  auto conn = OpenRaw(path);
  EXPECT_EQ(*conn.QueryText("SELECT result FROM commands WHERE id = 1"), "stopped");
  EXPECT_EQ(*conn.QueryText("SELECT result FROM commands WHERE id = 2"), "was not banned");
  ASSERT_TRUE(store->Answer(1, "read 3 lines", FromUnixSeconds(200)));
  EXPECT_EQ(*conn.QueryText("SELECT result FROM commands WHERE id = 1"), "read 3 lines");
}

}  // namespace
}  // namespace korvantile::store
