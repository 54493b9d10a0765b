/*
 * Polls a condition against a steady-clock deadline, so changes to the wall clock do not move the
 * bound.
 */
#include "internal/testutil/eventually.h"

#include <thread>

namespace korvantile::testutil {

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::microseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // Looked at only after cond, so even a zero timeout asks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace korvantile::testutil
