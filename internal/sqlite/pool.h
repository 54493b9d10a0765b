// Pool keeps up to max_size Connections to one database file, all opened
// with the same OpenOptions, and lends them out one at a time.
//
// Open opens the first connection at once (so a file that cannot be opened
// fails there), the others lazily when every open one is lent out. Acquire
// waits while max_size connections are lent out, up to the acquire timeout,
// then fails with Code::kTimeout. After Close, Acquire fails and connections
// given back are closed. Drain closes them all for a moment (the file at the
// path is being replaced) and Resume lets Acquire open them anew.
//
// Every connection of a pool is on one file: the one the path named when
// the first was opened (again after Resume). When the path names another
// file by then (the file was removed, or replaced by another hand), no
// connection is opened on it: Acquire waits for one of those already open,
// so a view never reads, writes or checkpoints into a file that is not its
// own. KeepSideFiles makes every connection leave the write-ahead log and
// shared-memory files at the path alone when it closes (SQLite otherwise
// deletes them by name): once the path names another file, they may be its.
//
// Safe for concurrent use by any number of threads. Every PooledConnection
// must have been given back before the Pool is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sqlite/connection.h"
#include "internal/sqlite/open_options.h"
#include "internal/sqlite/pooled_connection.h"

namespace korvantile::sqlite {

class Pool {
 public:
  // Connections a Pool keeps when the caller names no size: enough for the
  // few tasks that share one view of the file.
  static constexpr std::size_t kDefaultMaxSize = 4;
  // How long Acquire waits for a free connection by default: as long as a
  // statement waits for a lock, so a pool wait never ends before one would.
  static constexpr std::chrono::milliseconds kDefaultAcquireTimeout{5000};

  static errors::Result<std::unique_ptr<Pool>> Open(
      OpenOptions options, std::size_t max_size = kDefaultMaxSize,
      std::chrono::milliseconds acquire_timeout = kDefaultAcquireTimeout);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  errors::Result<PooledConnection> Acquire();
  // Closes the idle connections now and the lent ones when given back.
  void Close();
  // Closes every connection, once the lent ones are given back (waiting at
  // most `wait`), so that none is left open on the file the path named
  // before; until Resume, Acquire waits (within its timeout) instead of
  // opening one. Fault kTimeout when a connection stays lent past `wait`:
  // the pool then carries on as before.
  errors::Status Drain(std::chrono::milliseconds wait);
  void Resume();
  // From now on, no connection deletes the -wal and -shm at the path when it
  // closes.
  void KeepSideFiles();

  const OpenOptions& options() const { return options_; }
  std::size_t max_size() const { return max_size_; }

 private:
  friend class PooledConnection;
  Pool(OpenOptions options, std::size_t max_size, std::chrono::milliseconds acquire_timeout);
  void GiveBack(std::unique_ptr<Connection> conn);
  // Whether the path still names the pool's file (or the pool has none yet:
  // the next one opened becomes it). Called with mu_ held.
  bool PathIsOurs();

  const OpenOptions options_;
  const std::size_t max_size_;
  const std::chrono::milliseconds acquire_timeout_;

  std::mutex mu_;
  std::condition_variable freed_;                  // signalled when a connection or a slot frees
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  std::size_t open_count_ = 0;                     // open connections, lent or idle; guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  bool drained_ = false;                           // between Drain and Resume; guarded by mu_
  bool keep_side_files_ = false;                   // guarded by mu_
  // The file the connections are on (device, inode); unset until one is
  // open, and again from Resume. Guarded by mu_.
  std::optional<std::pair<uint64_t, uint64_t>> file_;
};

}  // namespace korvantile::sqlite
