#include "internal/tail/waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvantile::tail {

Waker::Waker(int fd, std::function<void()> wake) : fd_(fd), wake_(std::move(wake)) {
  if (fd_ < 0) return;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return;  // no thread: the owner's timer reads the files
  thread_ = std::jthread([this](std::stop_token stop) { Wait(stop); });
}

Waker::~Waker() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(stop_fd_);
}

void Waker::Arm() {
  {
    std::lock_guard lock(mu_);
    if (armed_) return;
    armed_ = true;
  }
  armed_cv_.notify_one();
}

void Waker::Wait(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (!armed_cv_.wait(lock, stop, [this] { return armed_; })) return;
    }
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                     {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0 || stop.stop_requested()) return;
    // An error on the descriptor would be told at every poll: the Waker
    // gives up and the owner's timer reads the files.
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    {
      std::lock_guard lock(mu_);
      armed_ = false;
    }
    wake_();
  }
}

}  // namespace korvantile::tail
