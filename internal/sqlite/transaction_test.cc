/*
 * Checks that a Transaction ends exactly once and leaves its connection usable, whether it is
 * committed, rolled back, destroyed or moved, and also when COMMIT itself fails. The tests run on
 * real database files, since the results depend on SQLite's constraint checks and locking.
 * Outcomes are judged by row counts and by SQLite's own transaction state as well as by open(),
 * which reports only whether the object still holds its connection. The last test sets two
 * connections against each other, one of them on a second thread.
 */
#include "internal/sqlite/transaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "internal/sqlite/sqlite_error.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::sqlite {
namespace {

using Kind = Transaction::Kind;

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Each call in a test opens the same file, so two calls give two competing connections to one
  // database, and tables outlive the connection that made them.
  Connection Open(bool foreign_keys = false) {
    OpenOptions options;
    options.path = dir_.File("state.db");
    options.foreign_keys = foreign_keys;
    auto conn = Connection::Open(options);
    EXPECT_TRUE(conn.has_value()) << conn.error().message();
    // gtest's ASSERT macros need a function returning void, and there is no connection to return
    // here, so the process stops.
    if (!conn) std::abort();
    return std::move(*conn);
  }
  static int64_t Count(Connection& conn, const char* table) {
    // A table name cannot be a bound parameter, so it is joined into the SQL. A failed query gives
    // -1, which no real count equals.
    return conn.QueryInt64(std::string("SELECT count(*) FROM ") + table).value_or(-1);
  }

  testutil::TempDir dir_;
};

TEST_F(TransactionTest, FailedCommitIsRolledBackAndReported) {
  for (Kind kind : {Kind::kDeferred, Kind::kImmediate}) {
    Connection conn = Open(/*foreign_keys=*/true);
    // The second pass reopens the file the first one used, where parent 1 was committed at the
    // end. Without the deletes, inserting parent 1 again would break the primary key.
    ASSERT_TRUE(
        conn.Exec("CREATE TABLE IF NOT EXISTS parent (id INTEGER PRIMARY KEY);"
                  "CREATE TABLE IF NOT EXISTS child (id INTEGER PRIMARY KEY, parent_id INTEGER"
                  "  REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
                  "DELETE FROM child; DELETE FROM parent;"));
    auto tx = Transaction::Begin(conn, kind);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    ASSERT_TRUE(conn.Exec("INSERT INTO parent (id) VALUES (1)"));
    // Accepted now, checked only at COMMIT.
    ASSERT_TRUE(conn.Exec("INSERT INTO child (id, parent_id) VALUES (1, ?)", 42));
    auto committed = tx->Commit();
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error().message(), "FOREIGN KEY constraint failed");
    EXPECT_EQ(ExtendedCode(committed.error()), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_FALSE(tx->open());
    // Commit lets go of its connection before it runs COMMIT, so open() would be false even if the
    // rollback had not happened. SQLite's autocommit flag is nonzero only outside a transaction,
    // which settles it.
    EXPECT_NE(sqlite3_get_autocommit(conn.handle()), 0) << "a transaction stayed open";
    // Every write of the failed transaction is gone, and the connection
    // takes new work.
    EXPECT_EQ(Count(conn, "parent"), 0);
    EXPECT_EQ(Count(conn, "child"), 0);
    auto next = Transaction::Begin(conn, kind);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    ASSERT_TRUE(conn.Exec("INSERT INTO parent (id) VALUES (1)"));
    ASSERT_TRUE(next->Commit());
    EXPECT_EQ(Count(conn, "parent"), 1);
  }
}

TEST_F(TransactionTest, EndsExactlyOnce) {
  Connection conn = Open();
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a INTEGER)"));
  struct Case {
    const char* name;
    void (*end)(std::optional<Transaction>&);
    int64_t rows;  // rows in t afterwards
  };
  // The optional lets a case destroy the transaction itself. In the last case, moved takes over
  // the connection and rolls the insert back when the lambda returns, leaving tx engaged but
  // closed.
  const Case cases[] = {
      {"commit", [](std::optional<Transaction>& tx) { ASSERT_TRUE(tx->Commit()); }, 1},
      {"rollback", [](std::optional<Transaction>& tx) { ASSERT_TRUE(tx->Rollback()); }, 0},
      {"destroyed while open", [](std::optional<Transaction>& tx) { tx.reset(); }, 0},
      {"moved into another, then destroyed",
       [](std::optional<Transaction>& tx) {
         Transaction moved = std::move(*tx);
         EXPECT_FALSE(tx->open());
         EXPECT_TRUE(moved.open());
       },
       0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(conn.Exec("DELETE FROM t"));
    std::optional<Transaction> tx;
    {
      // begun is destroyed at the end of this block. Its move left it without a connection, so its
      // destructor does not roll back the transaction now held by tx.
      auto begun = Transaction::Begin(conn);
      ASSERT_TRUE(begun.has_value());
      tx.emplace(std::move(*begun));
    }
    ASSERT_TRUE(conn.Exec("INSERT INTO t VALUES (1)"));
    c.end(tx);
    EXPECT_FALSE(conn.InTransaction()) << c.name;
    EXPECT_EQ(Count(conn, "t"), c.rows) << c.name;
    // Only the case that resets tx skips this. The others, the moved-from one included, must
    // answer a further call with kInvalid and not run SQL on the connection.
    if (tx.has_value()) {
      EXPECT_TRUE(tx->Commit().error().Is(errors::Code::kInvalid)) << c.name;
      EXPECT_TRUE(tx->Rollback().error().Is(errors::Code::kInvalid)) << c.name;
    }
  }
}

TEST_F(TransactionTest, BeginInsideATransactionFails) {
  Connection conn = Open();
  auto outer = Transaction::Begin(conn);
  ASSERT_TRUE(outer.has_value());
  // The failed BEGIN yields an error and no Transaction object, so no destructor exists that could
  // roll back the outer one.
  auto inner = Transaction::Begin(conn);
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), "cannot start a transaction within a transaction");
  EXPECT_TRUE(outer->open());
  // This also proves that SQLite's transaction survived, as COMMIT fails when none is active.
  EXPECT_TRUE(outer->Commit());
}

// Connection A reads inside a transaction, connection B then writes and
// commits, then A writes. A deferred A read an old snapshot, so its write
// fails at once with SQLITE_BUSY_SNAPSHOT (no wait cures it); an immediate
// A holds the write lock from the start, so B waits for A's commit and both
// writes land.
TEST_F(TransactionTest, ReadThenWriteAgainstAnotherWriter) {
  struct Case {
    Kind kind;
    bool snapshot_error;
  };
  const Case cases[] = {{Kind::kDeferred, true}, {Kind::kImmediate, false}};
  for (const Case& c : cases) {
    Connection a = Open();
    Connection b = Open();
    ASSERT_TRUE(a.Exec("CREATE TABLE IF NOT EXISTS t (who TEXT); DELETE FROM t"));
    auto tx = Transaction::Begin(a, c.kind);
    ASSERT_TRUE(tx.has_value()) << tx.error().message();
    // This read is what fixes the deferred transaction's snapshot. Without it, A's insert would be
    // its first statement, would start from B's committed state and would not fail.
    EXPECT_EQ(Count(a, "t"), 0);

    // The future's destructor waits for the thread, so b outlives its use there even if an
    // assertion returns early.
    auto b_done =
        std::async(std::launch::async, [&b] { return b.Exec("INSERT INTO t VALUES ('b')"); });
    // B finishes at once when A holds no write lock; otherwise it is still
    // waiting when A goes on.
    bool b_first = b_done.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
    EXPECT_EQ(b_first, c.snapshot_error);

    auto write = a.Exec("INSERT INTO t VALUES ('a')");
    if (c.snapshot_error) {
      ASSERT_FALSE(write.has_value());
      // The added context checks that the SQLite code can still be found through a wrapped error.
      errors::Error err = errors::Wrap(write.error(), "store: add sanction");
      EXPECT_TRUE(IsBusySnapshot(err)) << err.message();
      EXPECT_EQ(ExtendedCode(err), SQLITE_BUSY_SNAPSHOT);
      EXPECT_TRUE(err.Is(errors::Code::kBusy));
      // The failed insert leaves the transaction open on its old snapshot. Rolling back lets the
      // final count see B's row; otherwise it would still be 0.
      EXPECT_TRUE(tx->Rollback());
    } else {
      ASSERT_TRUE(write.has_value()) << write.error().message();
      // The commit has to come before b_done.get(), because B cannot get the write lock until A
      // releases it.
      ASSERT_TRUE(tx->Commit());
    }
    auto b_status = b_done.get();
    EXPECT_TRUE(b_status.has_value()) << b_status.error().message();
    // One row is B's alone, after A's rollback; two means both inserts landed.
    EXPECT_EQ(Count(a, "t"), c.snapshot_error ? 1 : 2);
  }
}

}  // namespace
}  // namespace korvantile::sqlite
