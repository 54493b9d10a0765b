// PooledConnection is a Connection borrowed from a Pool, given back to the
// pool when the handle ends (or on Release()).
//
// A connection given back inside an open transaction is rolled back first,
// and closed instead of reused if that fails. The Pool must outlive the
// handle. Used by one thread at a time, like its Connection. Movable, not
// copyable.
#pragma once

#include <memory>

#include "internal/sqlite/connection.h"

namespace korvantile::sqlite {

class Pool;

class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() { Release(); }

  // Gives the connection back now; the handle is empty afterwards.
  void Release();

  bool valid() const { return conn_ != nullptr; }
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  Connection* get() const { return conn_.get(); }

 private:
  friend class Pool;
  PooledConnection(Pool* pool, std::unique_ptr<Connection> conn)
      : pool_(pool), conn_(std::move(conn)) {}

  Pool* pool_ = nullptr;
  std::unique_ptr<Connection> conn_;
};

}  // namespace korvantile::sqlite
