#include "internal/sqlite/pool.h"

#include <utility>

namespace korvantile::sqlite {

Pool::Pool(OpenOptions options, std::size_t max_size, std::chrono::milliseconds acquire_timeout)
    : options_(std::move(options)),
      max_size_(max_size == 0 ? 1 : max_size),
      acquire_timeout_(acquire_timeout) {}

errors::Result<std::unique_ptr<Pool>> Pool::Open(OpenOptions options, std::size_t max_size,
                                                 std::chrono::milliseconds acquire_timeout) {
  auto first = Connection::Open(options);
  if (!first) return errors::Fail(std::move(first.error()));
  std::unique_ptr<Pool> pool(new Pool(std::move(options), max_size, acquire_timeout));
  pool->idle_.push_back(std::make_unique<Connection>(std::move(*first)));
  pool->open_count_ = 1;
  return pool;
}

Pool::~Pool() { Close(); }

errors::Result<PooledConnection> Pool::Acquire() {
  auto deadline = std::chrono::steady_clock::now() + acquire_timeout_;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errors::Fail("connection pool is closed", errors::Code::kCanceled);
    if (drained_) {
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && drained_) {
        return errors::Fail("the database is being put back in place; no connection for " +
                                std::to_string(acquire_timeout_.count()) + " ms",
                            errors::Code::kTimeout);
      }
      continue;
    }
    if (!idle_.empty()) {
      std::unique_ptr<Connection> conn = std::move(idle_.back());
      idle_.pop_back();
      return PooledConnection(this, std::move(conn));
    }
    if (open_count_ < max_size_) break;
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_count_ >= max_size_) {
      return errors::Fail(
          "no database connection free after " + std::to_string(acquire_timeout_.count()) + " ms",
          errors::Code::kTimeout);
    }
  }
  // Opening touches the file and may wait on its locks: done unlocked, with
  // the slot reserved.
  ++open_count_;
  lock.unlock();
  auto conn = Connection::Open(options_);
  if (!conn) {
    lock.lock();
    --open_count_;
    freed_.notify_one();
    return errors::Fail(std::move(conn.error()));
  }
  return PooledConnection(this, std::make_unique<Connection>(std::move(*conn)));
}

void Pool::GiveBack(std::unique_ptr<Connection> conn) {
  // A transaction left open would hold its locks and leak its writes into
  // the next borrower's work.
  if (conn->InTransaction() && (!conn->Exec("ROLLBACK") || conn->InTransaction())) conn.reset();
  std::unique_lock lock(mu_);
  if (closed_ || conn == nullptr) {
    --open_count_;
  } else {
    idle_.push_back(std::move(conn));
  }
  freed_.notify_all();
  lock.unlock();
  // A connection not kept is closed here, outside the lock.
}

errors::Status Pool::Drain(std::chrono::milliseconds wait) {
  std::vector<std::unique_ptr<Connection>> idle;
  std::unique_lock lock(mu_);
  drained_ = true;
  if (!freed_.wait_for(lock, wait, [this] { return open_count_ == idle_.size(); })) {
    drained_ = false;
    freed_.notify_all();
    return errors::Fail("a database connection stayed in use for " + std::to_string(wait.count()) +
                            " ms",
                        errors::Code::kTimeout);
  }
  idle.swap(idle_);
  open_count_ = 0;
  lock.unlock();
  return {};  // the connections close here, outside the lock
}

void Pool::Resume() {
  {
    std::lock_guard lock(mu_);
    drained_ = false;
  }
  freed_.notify_all();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_count_ -= idle.size();
  }
  freed_.notify_all();
}

}  // namespace korvantile::sqlite
