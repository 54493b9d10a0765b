// Waker tells its owner, on a thread of its own, that a Watcher has news
// waiting, so that the owner's loop reads an appended line at once instead
// of at its next timed pass. It waits in poll(2) on the Watcher's inotify
// descriptor; when events wait there it calls the wake function once and
// then waits for Arm, which the owner calls after it read the events
// (Watcher::Dispatch). A flood of appends therefore costs one wake per
// read of the events, never a spin: the descriptor stays readable until
// the owner reads it, and the Waker does not look at it meanwhile.
//
// Without a descriptor (-1: inotify unavailable) the Waker starts no
// thread and never wakes; the owner's timer reads the files then.
//
// Threads: wake runs on the Waker's thread and must not block; Arm may be
// called from any task. The descriptor must stay open while the Waker
// lives; destroying it stops and joins its thread. Armed when made.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace korvantile::tail {

class Waker {
 public:
  Waker(int fd, std::function<void()> wake);
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Lets the Waker look at the descriptor again after a wake.
  void Arm();

 private:
  void Wait(std::stop_token stop);

  const int fd_;
  const std::function<void()> wake_;
  int stop_fd_ = -1;  // an eventfd the destructor writes, ending the poll
  std::mutex mu_;
  std::condition_variable_any armed_cv_;
  bool armed_ = true;  // guarded by mu_
  std::jthread thread_;
};

}  // namespace korvantile::tail
