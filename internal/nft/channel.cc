/*
 * Carries framed messages over a socket and packs argument lists into frame bodies. A frame is a
 * fixed header and then its body; SendAll and ReceiveAll move the bytes without blocking and call
 * Await when the socket is full or empty. One deadline is passed down unchanged, so it bounds the
 * whole frame, not each wait. Numbers travel in the machine's own byte order, so both ends must
 * agree on it. A failure may come partway through a frame, after which the stream no longer stands
 * at a frame boundary.
 */
#include "internal/nft/channel.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace korvantile::nft {
namespace {

// Sent as raw memory: the two 32-bit fields fill eight bytes, so size is aligned and the 16 bytes
// contain no padding.
struct Header {
  uint32_t kind;
  uint32_t unused;
  uint64_t size;
};

errors::Error Ended() { return errors::Error("the channel ended", errors::Code::kIO); }

// Waits until fd is ready for events or the deadline passes.
errors::Status Await(int fd, short events, FrameDeadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    timespec left{};
    timespec* wait = nullptr;
    if (deadline != kNoFrameDeadline) {
      // The time left is worked out again on each pass, so a wait interrupted by a signal does not
      // start over with its full length.
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline)
        return errors::Fail("the channel did not answer in time", errors::Code::kTimeout);
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
      left.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      left.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      wait = &left;
    }
    const int n = ::ppoll(&p, 1, wait, nullptr);
    // Hang-ups and socket errors also end the wait; the caller's next send or receive then reports
    // the cause.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR)
      return errors::Fail(errors::Error::FromErrno("poll the channel", errno));
  }
}

// Sends all of the buffers, waiting for room as the peer reads.
errors::Status SendAll(int fd, iovec* iov, int count, FrameDeadline deadline) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of raising SIGPIPE, and
    // MSG_DONTWAIT leaves all waiting to Await, which knows the deadline.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto st = Await(fd, POLLOUT, deadline); !st) return st;
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) return errors::Fail(Ended());
      return errors::Fail(errors::Error::FromErrno("write to the channel", errno));
    }
    // The kernel may take only part of what is offered. With a 16-byte header and a 100-byte body,
    // n = 50 finishes the header and moves the body's start on by 34, leaving 66 for the next
    // call.
    for (auto left = static_cast<size_t>(n); left > 0 && count > 0;) {
      const size_t took = std::min(left, iov->iov_len);
      iov->iov_base = static_cast<char*>(iov->iov_base) + took;
      iov->iov_len -= took;
      left -= took;
      if (iov->iov_len == 0) {
        ++iov;
        --count;
      }
    }
    while (count > 0 && iov->iov_len == 0) {
      ++iov;
      --count;
    }
  }
  return {};
}

errors::Status ReceiveAll(int fd, char* out, size_t size, FrameDeadline deadline) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    // At least one byte was asked for, so zero means the peer closed its side.
    if (n == 0) return errors::Fail(Ended());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (auto st = Await(fd, POLLIN, deadline); !st) return st;
        continue;
      }
      if (errno == ECONNRESET) return errors::Fail(Ended());
      return errors::Fail(errors::Error::FromErrno("read from the channel", errno));
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

errors::Status WriteFrame(int fd, FrameKind kind, std::string_view body, FrameDeadline deadline) {
  if (body.size() > kMaxFrameBody) {
    return errors::Fail(
        fmt::format("a body of {} bytes is more than the channel takes", body.size()),
        errors::Code::kInvalid);
  }
  Header header{static_cast<uint32_t>(kind), 0, body.size()};
  iovec iov[2] = {{&header, sizeof header}, {const_cast<char*>(body.data()), body.size()}};
  return SendAll(fd, iov, body.empty() ? 1 : 2, deadline);
}

errors::Status ReadFrame(int fd, Frame& frame, FrameDeadline deadline) {
  Header header{};
  if (auto st = ReceiveAll(fd, reinterpret_cast<char*>(&header), sizeof header, deadline); !st) {
    return st;
  }
  // Checked before the resize, so a corrupt header cannot demand a huge allocation.
  if (header.size > kMaxFrameBody) {
    return errors::Fail(fmt::format("the channel carried a body of {} bytes", header.size),
                        errors::Code::kIO);
  }
  frame.kind = static_cast<FrameKind>(header.kind);
  frame.body.resize(header.size);
  return ReceiveAll(fd, frame.body.data(), frame.body.size(), deadline);
}

// Each argument is a four-byte length and then its bytes, so empty arguments survive: "-a" and ""
// take 4 + 2 + 4 = 10 bytes.
std::string EncodeArgs(std::span<const std::string> args) {
  std::string out;
  for (const std::string& arg : args) {
    const auto size = static_cast<uint32_t>(arg.size());
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out += arg;
  }
  return out;
}

std::optional<std::vector<std::string>> DecodeArgs(std::string_view body) {
  std::vector<std::string> args;
  while (!body.empty()) {
    uint32_t size = 0;
    if (body.size() < sizeof size) return std::nullopt;
    std::memcpy(&size, body.data(), sizeof size);
    body.remove_prefix(sizeof size);
    // A length reaching past the end refuses the whole list, while an empty body is a valid list
    // of no arguments.
    if (body.size() < size) return std::nullopt;
    args.emplace_back(body.substr(0, size));
    body.remove_prefix(size);
  }
  return args;
}

}  // namespace korvantile::nft
