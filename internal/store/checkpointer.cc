#include "internal/store/checkpointer.h"

namespace korvantile::store {

std::function<bool(int frames)> Checkpointer::Hook() const {
  return [shared = shared_](int frames) {
    if (frames < kFrames) return false;
    {
      std::lock_guard lock(shared->mu);
      shared->due = true;
    }
    shared->wake.notify_one();
    return frames >= kCatchUpFrames;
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
      if (!shared_->wake.wait(lock, stop, [this] { return shared_->due; })) return;
      shared_->due = false;
    }
    auto conn = pool_->Acquire();
    if (!conn) continue;
    (void)(*conn)->QueryOne("PRAGMA wal_checkpoint(PASSIVE)");
  }
}

}  // namespace korvantile::store
