/*
 * Runs passive write-ahead log checkpoints on a background thread. The hook marks one due under
 * the shared mutex and wakes Run, which takes a pool connection for it and records failures.
 */
#include "internal/store/checkpointer.h"

namespace korvantile::store {

std::function<bool(int frames)> Checkpointer::Hook() const {
  return [shared = shared_](int frames) {
    if (frames < kFrames) return false;
    // The committing connection copies the rest itself; the thread is left
    // alone meanwhile, so that its checkpoint does not keep this one out.
    if (frames >= kCatchUpFrames) return true;
    {
      std::lock_guard lock(shared->mu);
      shared->due = true;
    }
    shared->wake.notify_one();
    return false;
  };
}

void Checkpointer::Start(sqlite::Pool* pool) {
  pool_ = pool;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Checkpointer::Run(const std::stop_token& stop) {
  for (;;) {
    {
      std::unique_lock lock(shared_->mu);
      // At a stop request the wait returns the predicate's value, so a checkpoint already due is
      // still run before the thread ends.
      if (!shared_->wake.wait(lock, stop, [this] { return shared_->due; })) return;
      // Cleared before the checkpoint runs, so a commit arriving meanwhile marks another one due.
      shared_->due = false;
    }
    auto conn = pool_->Acquire();
    if (!conn) {
      Fail(std::move(conn.error()));
      continue;
    }
    if (auto done = (*conn)->QueryOne("PRAGMA wal_checkpoint(PASSIVE)"); !done) {
      Fail(std::move(done.error()));
    }
  }
}

void Checkpointer::Fail(errors::Error err) {
  std::lock_guard lock(shared_->mu);
  ++shared_->failed.count;
  if (!shared_->failed.first) shared_->failed.first = std::move(err);
}

Checkpointer::Failed Checkpointer::Failures() const {
  std::lock_guard lock(shared_->mu);
  return shared_->failed;
}

}  // namespace korvantile::store
