// LoopWake is how the inputs' tasks tell the main loop that a line waits,
// so that it is read, judged, stored and enforced at once instead of at the
// next tick. Signal raises one flag and, when it was down, ends the loop's
// wait on the request queue (Queue::Interrupt: no item is queued); the loop
// takes the flag (Take) and runs a pass when its inputs say something is
// due. Signals coalesce: however many come before the loop takes the flag,
// they cost one pass.
//
// Thread safety: Signal from any task; Pending and Take on the loop's. The
// queue must outlive the LoopWake's users.
#pragma once

#include <atomic>
#include <functional>

#include "internal/queue/queue.h"

namespace korvantile::agent {

class LoopWake {
 public:
  using Request = std::function<void()>;

  explicit LoopWake(queue::Queue<Request>& requests) : requests_(requests) {}
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;

  void Signal() {
    if (!pending_.exchange(true)) requests_.Interrupt();
  }
  bool Pending() const { return pending_.load(); }
  // Whether a signal came since the last Take; lowers the flag.
  bool Take() { return pending_.exchange(false); }

 private:
  queue::Queue<Request>& requests_;
  std::atomic<bool> pending_{false};
};

}  // namespace korvantile::agent
