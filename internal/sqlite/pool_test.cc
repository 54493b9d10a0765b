#include "internal/sqlite/pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/sqlite/transaction.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::sqlite {
namespace {

using std::chrono::milliseconds;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    options_.path = dir_.File("state.db");
  }

  std::unique_ptr<Pool> MustOpen(std::size_t max_size,
                                 milliseconds timeout = Pool::kDefaultAcquireTimeout) {
    auto pool = Pool::Open(options_, max_size, timeout);
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    if (!pool) std::abort();
    return std::move(*pool);
  }

  testutil::TempDir dir_;
  OpenOptions options_;
};

TEST_F(PoolTest, ThreadsShareThePoolConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  // What is shown is sharing, not waiting: on a loaded machine one commit's
  // sync can outlast the default limits, so both are the suite's patience.
  options_.busy_timeout_ms = static_cast<int>(testutil::kPatience.count());
  auto pool = MustOpen(3, testutil::kPatience);
  {
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (thread INTEGER, round INTEGER)"));
  }
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto conn = pool->Acquire();
        if (!conn) {
          ++failures;
          continue;
        }
        if (!(*conn)->Exec("INSERT INTO t VALUES (?, ?)", t, r)) ++failures;
        auto mine = (*conn)->QueryInt64("SELECT count(*) FROM t WHERE thread = ?", t);
        if (!mine || *mine != r + 1) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  auto conn = pool->Acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ((*conn)->QueryInt64("SELECT count(*) FROM t").value_or(-1), kThreads * kRounds);
}

// Writers that read a counter and write it back, each in an immediate
// transaction on its own pooled connection: the write lock taken at BEGIN
// (waiting up to the busy timeout) means no increment is lost.
TEST_F(PoolTest, ImmediateWritersOnPooledConnectionsLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  auto pool = MustOpen(kThreads);
  {
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE c (n INTEGER); INSERT INTO c VALUES (0)"));
  }
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        auto conn = pool->Acquire();
        if (!conn) {
          ++failures;
          continue;
        }
        auto tx = Transaction::Begin(**conn, Transaction::Kind::kImmediate);
        if (!tx) {
          ++failures;
          continue;
        }
        auto n = (*conn)->QueryInt64("SELECT n FROM c");
        if (!n || !(*conn)->Exec("UPDATE c SET n = ?", *n + 1) || !tx->Commit()) ++failures;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  auto conn = pool->Acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ((*conn)->QueryInt64("SELECT n FROM c").value_or(-1), kThreads * kRounds);
}

TEST_F(PoolTest, AcquireWaitsForAGivenBackConnectionThenTimesOut) {
  auto hurried = MustOpen(1, milliseconds(100));
  auto taken = hurried->Acquire();
  ASSERT_TRUE(taken.has_value());
  auto none = hurried->Acquire();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(errors::Code::kTimeout)) << none.error().message();

  // A wait long enough for the giver's thread to run on a loaded machine.
  auto pool = MustOpen(1, testutil::kPatience);
  auto held = pool->Acquire();
  ASSERT_TRUE(held.has_value());
  Connection* first = held->get();
  std::jthread giver([&held] {
    std::this_thread::sleep_for(milliseconds(20));
    held->Release();
  });
  auto waited = pool->Acquire();
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_EQ(waited->get(), first) << "the one connection is reused";
}

TEST_F(PoolTest, ConnectionGivenBackInATransactionIsRolledBack) {
  auto pool = MustOpen(1);
  {
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (a INTEGER); BEGIN; INSERT INTO t VALUES (1)"));
    ASSERT_TRUE((*conn)->InTransaction());
  }
  auto conn = pool->Acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_FALSE((*conn)->InTransaction());
  EXPECT_EQ((*conn)->QueryInt64("SELECT count(*) FROM t").value_or(-1), 0);
}

TEST_F(PoolTest, ClosedPoolLendsNothing) {
  auto pool = MustOpen(2);
  auto lent = pool->Acquire();
  ASSERT_TRUE(lent.has_value());
  pool->Close();
  auto after = pool->Acquire();
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(errors::Code::kCanceled));
  // The lent connection still works until it is given back.
  EXPECT_TRUE((*lent)->Exec("SELECT 1"));
}

TEST_F(PoolTest, FailedLazyOpenGivesItsSlotBack) {
  MustOpen(1).reset();  // creates the file
  options_.mode = Mode::kReadWrite;
  auto pool = MustOpen(2, milliseconds(200));
  auto held = pool->Acquire();
  ASSERT_TRUE(held.has_value());

  // A link put at the name of the file's shared memory: the open refuses it.
  const std::string shm = options_.path + "-shm";
  const std::string away = shm + ".away";
  ASSERT_EQ(std::rename(shm.c_str(), away.c_str()), 0);
  ASSERT_EQ(::symlink(away.c_str(), shm.c_str()), 0);
  auto refused = pool->Acquire();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(errors::Code::kPermission)) << refused.error().message();
  ASSERT_EQ(std::remove(shm.c_str()), 0);
  ASSERT_EQ(std::rename(away.c_str(), shm.c_str()), 0);

  // The second slot is free again: this opens instead of timing out.
  auto second = pool->Acquire();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_NE(second->get(), held->get());
}

// The path comes to name another file (removed, or replaced by another
// hand) under an open pool: no connection is opened on what lies there
// now; the pool lends only those it has, and waits for one of them.
TEST_F(PoolTest, APoolOpensNoConnectionOnAnotherFileAtItsPath) {
  options_.mode = Mode::kReadWriteCreate;
  options_.wal = true;
  auto pool = MustOpen(2, milliseconds(300));
  {
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)"));
  }
  struct Case {
    const char* name;
    bool put;  // another file at the path, or none
  };
  for (const Case c : {Case{"removed", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.name);
    const std::string away = options_.path + "." + c.name;
    ASSERT_EQ(std::rename(options_.path.c_str(), away.c_str()), 0);
    if (c.put) dir_.Write("state.db", "");
    auto first = pool->Acquire();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto v = (*first)->QueryInt64("SELECT v FROM t");
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, 7);
    auto second = pool->Acquire();
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().Is(errors::Code::kTimeout)) << second.error().message();
    EXPECT_NE(second.error().message().find("is no longer the file this view opened"),
              std::string::npos)
        << second.error().message();
    EXPECT_EQ(testutil::TempDir::Read(options_.path), "") << "written into what lies at the path";
    ::unlink(options_.path.c_str());
    ASSERT_EQ(std::rename(away.c_str(), options_.path.c_str()), 0);
  }
  // Back at its path, the file takes a second connection again.
  auto first = pool->Acquire();
  auto second = pool->Acquire();
  EXPECT_TRUE(first.has_value() && second.has_value());
}

TEST_F(PoolTest, OpenFailsWhenTheFileCannotBeOpened) {
  options_.mode = Mode::kReadOnly;
  auto pool = Pool::Open(options_);
  ASSERT_FALSE(pool.has_value());
  EXPECT_TRUE(pool.error().Is(errors::Code::kNotFound)) << pool.error().message();
}

// The file at the path is replaced under an open pool: a drain waits for
// the lent connection, lends none until it resumes, and afterwards the
// pool reads the file that the path names then, which a backup made.
TEST_F(PoolTest, ADrainedPoolMovesToTheFileThePathNamesAfterIt) {
  options_.mode = Mode::kReadWriteCreate;
  auto pool = MustOpen(2, milliseconds(3000));
  {
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)"));
  }
  ASSERT_EQ(std::remove(options_.path.c_str()), 0);
  const std::string copy = dir_.File("copy.db");
  {
    auto conn = pool->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->BackupTo(copy).has_value());
    EXPECT_FALSE((*conn)->BackupTo(copy).has_value()) << "a backup never writes over a file";
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Still lent: the drain cannot close it.
    auto held = pool->Drain(milliseconds(50));
    ASSERT_FALSE(held.has_value());
    EXPECT_TRUE(held.error().Is(errors::Code::kTimeout)) << held.error().message();
  }
  ASSERT_TRUE(pool->Drain(milliseconds(1000)).has_value());
  std::atomic<bool> lent{false};
  std::jthread waiter([&] {
    auto conn = pool->Acquire();
    lent = conn.has_value();
    if (conn) {
      auto v = (*conn)->QueryInt64("SELECT v FROM t");
      lent = v.has_value() && *v == 7;
    }
  });
  for (const char* side : {"-wal", "-shm"}) std::remove((options_.path + side).c_str());
  ASSERT_EQ(std::rename(copy.c_str(), options_.path.c_str()), 0);
  EXPECT_FALSE(lent.load()) << "lent while drained";
  pool->Resume();
  waiter.join();
  EXPECT_TRUE(lent.load());
}

}  // namespace
}  // namespace korvantile::sqlite
