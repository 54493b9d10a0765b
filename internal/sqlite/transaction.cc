#include "internal/sqlite/transaction.h"

#include <utility>

namespace korvantile::sqlite {

errors::Result<Transaction> Transaction::Begin(Connection& conn, Kind kind) {
  auto status = conn.Exec(kind == Kind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!status) return errors::Fail(std::move(status.error()));
  return Transaction(&conn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (open()) (void)Rollback();
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  if (open()) (void)Rollback();
}

errors::Status Transaction::Commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr)
    return errors::Fail("commit: no transaction is open", errors::Code::kInvalid);
  auto status = conn->Exec("COMMIT");
  if (status) return status;
  // SQLite keeps the transaction open after a failed COMMIT (a deferred
  // constraint, a busy lock); end it so that no later statement runs in it.
  if (conn->InTransaction()) {
    if (auto rolled = conn->Exec("ROLLBACK"); !rolled) {
      return errors::Fail(
          errors::Error(status.error().message() + " (rollback: " + rolled.error().message() + ")",
                        std::move(status.error())));
    }
  }
  return status;
}

errors::Status Transaction::Rollback() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr)
    return errors::Fail("rollback: no transaction is open", errors::Code::kInvalid);
  // SQLite may already have rolled back by itself (a full disk, an
  // interrupted statement); then there is nothing left to do.
  if (!conn->InTransaction()) return {};
  return conn->Exec("ROLLBACK");
}

}  // namespace korvantile::sqlite
