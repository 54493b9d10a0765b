// Checkpointer copies the state file's write-ahead log into the file on a
// thread of its own, for the view that writes most (Store::Open's, the
// agent's main loop). Left to SQLite, the committing connection does it
// itself once the log holds 1000 pages: in a flood that held the main loop
// for about a tenth of its time, reading every page of the log back,
// writing it into the file and flushing the file.
//
// The view's connections hand each commit's log length to Hook's function
// (their on_wal_commit, which turns SQLite's own checkpoint off for them).
// From kFrames on, the thread runs a passive checkpoint through a
// connection of the view's pool: it copies what no reader still needs and
// waits for no one. The log starts again from its beginning only at a
// write whose batch began once everything was copied; a batch that follows
// its commit at once (a flood) begins before the thread is done, so from
// kCatchUpFrames on the committing connection checkpoints itself instead,
// as SQLite would, and the thread is not woken: by then the thread has
// copied nearly all of it, and the next batch starts the log again. Nothing changes for durability: every
// commit is flushed in the log before it returns, and a checkpoint moves
// only pages already there. A checkpoint that could not copy everything is
// tried again after a later commit, as SQLite's own is.
//
// A checkpoint that failed (no connection to be had, or SQLite refused it)
// is counted, and the first failure's error kept, for the owner to count
// and say (Failures); the log is copied at a later commit meanwhile.
//
// Threads: Hook's function and Failures may be called from any thread;
// Start once. The thread ends with the object, which must end before the
// pool it was given.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/errors/error.h"
#include "internal/sqlite/pool.h"

namespace korvantile::store {

class Checkpointer {
 public:
  // The log length from which a checkpoint is due: SQLite's own default.
  static constexpr int kFrames = 1000;
  // The log length (16 MiB of 4 KiB pages) from which the committing
  // connection checkpoints too, so that the log is started again.
  static constexpr int kCatchUpFrames = 4 * kFrames;

  Checkpointer() = default;
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // What the view's connections call after each commit (on_wal_commit):
  // marks a checkpoint due, or says that the committing connection
  // checkpoints itself. It outlives this object safely.
  std::function<bool(int frames)> Hook() const;
  // Starts the thread, checkpointing through connections of pool.
  void Start(sqlite::Pool* pool);

  // The checkpoints that failed so far, and the first one's error.
  struct Failed {
    int64_t count = 0;
    std::optional<errors::Error> first;
  };
  Failed Failures() const;

 private:
  // What the hook and the thread share.
  struct Shared {
    std::mutex mu;
    std::condition_variable_any wake;
    bool due = false;  // guarded by mu
    Failed failed;     // guarded by mu
  };

  void Run(const std::stop_token& stop);
  void Fail(errors::Error err);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  sqlite::Pool* pool_ = nullptr;
  std::jthread thread_;  // last: it ends first
};

}  // namespace korvantile::store
