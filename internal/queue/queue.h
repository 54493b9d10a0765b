// Queue is the one bounded queue between the agent's tasks: a fixed
// capacity, Close, a push that waits (for room, for a deadline, or for a
// stop request) and takes that never wait or wait with the same wake-ups.
//
// Contract: after Close, pushes fail at once and takes drain what is left,
// then report the queue closed. A push or take waiting when the stop token
// is requested returns at once without its item. Interrupt ends the take
// waiting (or the next one to wait) as its deadline would, so that another
// task can wake the consumer without an item. Items come out in the order
// they went in.
//
// Thread safety: any number of producers and consumers; one lock (mu_).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace korvantile::queue {

enum class PushResult { kOk, kFull, kClosed, kStopped };

template <typename T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return capacity_; }

  // Adds item when there is room now; never waits.
  PushResult TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return PushResult::kClosed;
    if (items_.size() >= capacity_) return PushResult::kFull;
    items_.push_back(std::move(item));
    taken_.notify_one();
    return PushResult::kOk;
  }

  // Waits for room until the deadline passes (kFull), the queue closes
  // (kClosed) or stop is requested (kStopped).
  template <typename Clock, typename Duration>
  PushResult PushUntil(T item, std::chrono::time_point<Clock, Duration> deadline,
                       std::stop_token stop = {}) {
    // The callback is in place before the lock is taken: when stop was
    // already requested it runs at once, and it must not find mu_ held.
    std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mu_);
    while (!closed_ && items_.size() >= capacity_ && !stop.stop_requested()) {
      if (room_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (closed_) return PushResult::kClosed;
    if (stop.stop_requested()) return PushResult::kStopped;
    if (items_.size() >= capacity_) return PushResult::kFull;
    items_.push_back(std::move(item));
    taken_.notify_one();
    return PushResult::kOk;
  }

  // Waits for room as long as it takes, or until close or stop.
  PushResult Push(T item, std::stop_token stop = {}) {
    return PushUntil(std::move(item), std::chrono::steady_clock::time_point::max(), stop);
  }

  // The oldest item when there is one now; never waits.
  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Waits for an item until the deadline, close (once drained), stop or
  // an Interrupt, which it takes.
  template <typename Clock, typename Duration>
  std::optional<T> TakeUntil(std::chrono::time_point<Clock, Duration> deadline,
                             std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] { WakeAll(); });  // before the lock, as above
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_ && !stop.stop_requested() && !interrupted_) {
      if (taken_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    interrupted_ = false;
    if (stop.stop_requested()) return std::nullopt;
    return TakeLocked();
  }

  // Ends the wait of TakeUntil now, or the next one, without an item.
  void Interrupt() {
    std::lock_guard lock(mu_);
    interrupted_ = true;
    taken_.notify_all();
  }

  // Ends the queue: waiting pushes fail, waiting takes drain and return.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    room_.notify_all();
    taken_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  void WakeAll() {
    std::lock_guard lock(mu_);
    room_.notify_all();
    taken_.notify_all();
  }

  std::optional<T> TakeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;   // signalled when an item leaves or the queue ends
  std::condition_variable taken_;  // signalled when an item arrives or the queue ends
  std::deque<T> items_;            // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  bool interrupted_ = false;       // guarded by mu_
};

}  // namespace korvantile::queue
