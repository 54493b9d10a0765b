// Transaction is one SQL transaction on a Connection, rolled back by its
// destructor unless it was committed or rolled back first.
//
// kDeferred ("BEGIN") takes no lock until the first statement: the first
// read fixes the snapshot, the first write takes the write lock. With a
// write-ahead log, a deferred transaction that read and then writes after
// another connection committed fails that write with SQLITE_BUSY_SNAPSHOT
// (see IsBusySnapshot); the busy timeout does not cure it, because its
// snapshot is already stale. kImmediate ("BEGIN IMMEDIATE") takes the write
// lock at the start, waiting up to the busy timeout, so its reads and
// writes can never conflict with another writer.
//
// Commit: when COMMIT fails (a deferred foreign key, a busy lock, a full
// disk), the transaction is rolled back and COMMIT's error returned; a
// transaction never stays open by accident.
//
// The Connection must outlive the Transaction. Not safe for concurrent use,
// like its Connection. Movable, not copyable.
#pragma once

#include "internal/errors/error.h"
#include "internal/sqlite/connection.h"

namespace korvantile::sqlite {

class Transaction {
 public:
  enum class Kind { kDeferred, kImmediate };

  static errors::Result<Transaction> Begin(Connection& conn, Kind kind = Kind::kDeferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Commits; on failure rolls back and returns COMMIT's error. Either way
  // the transaction is over afterwards.
  errors::Status Commit();
  // Rolls back; the transaction is over afterwards even if this fails.
  errors::Status Rollback();

  // Whether neither Commit nor Rollback has been called.
  bool open() const { return conn_ != nullptr; }
  // The connection the transaction runs on; only while open().
  Connection& connection() const { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}

  Connection* conn_ = nullptr;  // null once committed or rolled back
};

}  // namespace korvantile::sqlite
