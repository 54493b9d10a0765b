/*
 * Lends connections to one database file and takes them back, opening new ones on demand up to
 * max_size_. The mutex mu_ guards the idle list, the flags and open_count_, which covers idle
 * connections, lent ones and those still being opened. Acquire and Drain both sleep on freed_, and
 * the methods that change what they wait for signal it. After a successful Drain, Acquire hands
 * out nothing until Resume.
 */
#include "internal/sqlite/pool.h"

#include <sys/stat.h>

#include <utility>

namespace korvantile::sqlite {
namespace {

// Device and inode together identify a file, so another file renamed onto the same path gives a
// different pair.
std::optional<std::pair<uint64_t, uint64_t>> FileAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{st.st_dev, st.st_ino};
}

}  // namespace

Pool::Pool(OpenOptions options, std::size_t max_size, std::chrono::milliseconds acquire_timeout)
    : options_(std::move(options)),
      max_size_(max_size == 0 ? 1 : max_size),
      acquire_timeout_(acquire_timeout) {}

errors::Result<std::unique_ptr<Pool>> Pool::Open(OpenOptions options, std::size_t max_size,
                                                 std::chrono::milliseconds acquire_timeout) {
  // Opening one connection up front makes a bad path fail here, not in the first Acquire; it must
  // precede the move of options.
  auto first = Connection::Open(options);
  if (!first) return errors::Fail(std::move(first.error()));
  std::unique_ptr<Pool> pool(new Pool(std::move(options), max_size, acquire_timeout));
  pool->idle_.push_back(std::make_unique<Connection>(std::move(*first)));
  pool->open_count_ = 1;
  pool->file_ = FileAt(pool->options_.path);
  return pool;
}

Pool::~Pool() { Close(); }

errors::Result<PooledConnection> Pool::Acquire() {
  // One deadline for the whole call, so repeated wakeups do not lengthen the wait.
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
    // With another file at the path, a new connection would read different data from the existing
    // ones, so the caller waits for one of those instead.
    const bool may_open = open_count_ < max_size_ && PathIsOurs();
    if (may_open) break;
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty()) {
      if (open_count_ < max_size_ && !PathIsOurs()) {
        return errors::Fail(options_.path + " is no longer the file this view opened; no "
                                "connection free after " +
                                std::to_string(acquire_timeout_.count()) + " ms",
                            errors::Code::kTimeout);
      }
      // If neither error applies, a slot came free or the path matches again just at the deadline,
      // and the loop tries once more.
      if (open_count_ >= max_size_) {
        return errors::Fail("no database connection free after " +
                                std::to_string(acquire_timeout_.count()) + " ms",
                            errors::Code::kTimeout);
      }
    }
  }
  // Opening touches the file and may wait on its locks: done unlocked, with
  // the slot reserved.
  ++open_count_;
  lock.unlock();
  auto conn = Connection::Open(options_);
  lock.lock();
  if (!conn) {
    --open_count_;
    freed_.notify_one();
    return errors::Fail(std::move(conn.error()));
  }
  // Unset after Resume, so the first connection opened then fixes the file's identity.
  if (!file_) file_ = FileAt(options_.path);
  // Read again under the lock, since KeepSideFiles may have run during the open and seen only the
  // idle list.
  if (keep_side_files_) conn->KeepSideFiles();
  lock.unlock();
  return PooledConnection(this, std::make_unique<Connection>(std::move(*conn)));
}

// Needs mu_ held. An unset file_ accepts whatever is at the path; once set, a failed stat counts
// as a mismatch.
bool Pool::PathIsOurs() { return !file_ || FileAt(options_.path) == file_; }

void Pool::KeepSideFiles() {
  std::lock_guard lock(mu_);
  keep_side_files_ = true;
  for (std::unique_ptr<Connection>& conn : idle_) conn->KeepSideFiles();
}

void Pool::GiveBack(std::unique_ptr<Connection> conn) {
  // A transaction left open would hold its locks and leak its writes into
  // the next borrower's work.
  if (conn->InTransaction() && (!conn->Exec("ROLLBACK") || conn->InTransaction())) conn.reset();
  // One whose commits no longer sync as opened must not carry another's.
  if (conn != nullptr && !conn->SyncAsOpened()) conn.reset();
  std::unique_lock lock(mu_);
  if (conn != nullptr && keep_side_files_) conn->KeepSideFiles();
  if (closed_ || conn == nullptr) {
    --open_count_;
  } else {
    idle_.push_back(std::move(conn));
  }
  // Wakes all, as Acquire and Drain share freed_ and a single wakeup could go to one that cannot
  // proceed.
  freed_.notify_all();
  lock.unlock();
  // A connection not kept is closed here, outside the lock.
}

errors::Status Pool::Drain(std::chrono::milliseconds wait) {
  std::vector<std::unique_ptr<Connection>> idle;
  std::unique_lock lock(mu_);
  drained_ = true;
  // Equal counts mean nothing is lent or being opened: with 3 open and 1 idle, two are still out.
  // On timeout the flag is undone and the waiting Acquire calls go on.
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
    file_.reset();  // the file put back at the path is the pool's from now
  }
  freed_.notify_all();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    // Lent connections stay counted until GiveBack sees closed_ and drops them. A second Close
    // finds the list empty and subtracts nothing.
    open_count_ -= idle.size();
  }
  freed_.notify_all();
}

}  // namespace korvantile::sqlite
