/*
 * Moves a lent connection between handles and hands it back to its pool once, since a moved-from
 * or released handle holds neither.
 */
#include "internal/sqlite/pooled_connection.h"

#include <utility>

#include "internal/sqlite/pool.h"

namespace korvantile::sqlite {

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection already held goes back before its pointer is overwritten.
    Release();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void PooledConnection::Release() {
  if (conn_ != nullptr && pool_ != nullptr) pool_->GiveBack(std::move(conn_));
  conn_.reset();
  pool_ = nullptr;
}

}  // namespace korvantile::sqlite
