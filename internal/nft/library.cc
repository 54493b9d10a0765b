#include "internal/nft/library.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "internal/duration/duration.h"
#include "internal/nft/helper.h"
#include "internal/proc/environment.h"
#include "internal/proc/launch.h"

namespace korvantile::nft {
namespace {

// The helper's name in the process list.
constexpr const char* kHelperName = "korvantile-nft";

bool IsAnswer(FrameKind kind) {
  switch (kind) {
    case FrameKind::kOk:
    case FrameKind::kRefused:
    case FrameKind::kInvalid:
    case FrameKind::kFailed:
      return true;
    default:
      return false;
  }
}

// What an answer other than kOk says, as the program's runner says it.
errors::Error Unanswered(Frame answer) {
  switch (answer.kind) {
    case FrameKind::kRefused:
      return errors::Error(fmt::format("nft: refused: {}", answer.body), errors::Error("refused"));
    case FrameKind::kInvalid:
      return errors::Error(std::move(answer.body), errors::Code::kInvalid);
    default:
      return errors::Error(std::move(answer.body));
  }
}

// Reads what a killed helper still wrote; true once its channel has ended.
bool Drained(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || errno != EAGAIN;
  }
}

// Reaps a killed helper once its channel has ended, which it does as the
// process exits; false while it has not.
bool Reaped(pid_t pid, int fd) {
  if (!Drained(fd)) return false;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return true;
}

}  // namespace

Library::Library(std::chrono::nanoseconds limit, Prepare prepare) : limit_(limit) {
  exe_ = ::open("/proc/self/exe", O_PATH | O_CLOEXEC);
  if (exe_ < 0) broken_ = errors::Error::FromErrno("nft: open /proc/self/exe", errno);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0 && !broken_) broken_ = errors::Error::FromErrno("nft: eventfd", errno);
  thread_ = std::jthread(
      [this, prepare = std::move(prepare)](std::stop_token stop) { Keep(stop, prepare); });
}

Library::~Library() {
  thread_.request_stop();
  thread_.join();
  if (wake_ >= 0) ::close(wake_);
  if (exe_ >= 0) ::close(exe_);
}

errors::Status Library::Apply(std::string_view script) {
  auto answer = Call(FrameKind::kApply, script);
  if (!answer) return errors::Fail(std::move(answer.error()));
  if (answer->kind != FrameKind::kOk) return errors::Fail(Unanswered(std::move(*answer)));
  return {};
}

errors::Result<std::string> Library::Query(std::span<const std::string> args) {
  auto answer = Call(FrameKind::kQuery, EncodeArgs(args));
  if (!answer) return errors::Fail(std::move(answer.error()));
  if (answer->kind != FrameKind::kOk) return errors::Fail(Unanswered(std::move(*answer)));
  return std::move(answer->body);
}

pid_t Library::HelperPid() const {
  std::lock_guard lock(mu_);
  return helper_.pid;
}

errors::Result<Frame> Library::Call(FrameKind kind, std::string_view body) {
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  if (body.size() > kMaxFrameBody) {
    return errors::Fail(
        fmt::format("nft: a script of {} bytes is more than the helper takes", body.size()),
        errors::Code::kInvalid);
  }
  Helper helper;
  {
    std::unique_lock lock(mu_);
    bool asked = false;
    for (;;) {
      if (broken_) return errors::Fail(*broken_);
      if (!busy_ && helper_.fd >= 0) break;
      if (!busy_ && helper_.fd < 0 && !wanted_ && !starting_) {
        // The start this call asked for failed: say why. Otherwise ask.
        if (asked && failed_) return errors::Fail(*failed_);
        wanted_ = true;
        asked = true;
        Wake();
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        return errors::Fail(
            fmt::format("nft did not answer within {} — not run", duration::Format(limit_.count())),
            errors::Code::kTimeout);
      }
    }
    busy_ = true;
    helper = helper_;
  }
  Frame answer;
  errors::Status st = WriteFrame(helper.fd, kind, body, deadline);
  if (st) st = ReadFrame(helper.fd, answer, deadline);
  if (st && !IsAnswer(answer.kind)) {
    st = errors::Fail(fmt::format("an answer of kind {}", static_cast<uint32_t>(answer.kind)),
                      errors::Code::kIO);
  }
  {
    std::lock_guard lock(mu_);
    busy_ = false;
    // Out of step for good: end this helper; the next call gets a new one.
    if (!st && helper_.fd == helper.fd) Retire();
    changed_.notify_all();
  }
  // The keeper watches the idle helper's end again (it left it out while
  // this call held it), so a helper killed while idle is replaced at once.
  Wake();
  if (!st && IsTimeout(st.error())) {
    return errors::Fail(
        fmt::format("nft did not answer within {} — ended it", duration::Format(limit_.count())),
        errors::Code::kTimeout);
  }
  if (!st) {
    return errors::Fail(errors::Error(
        fmt::format("nft: the helper process ended without answering — {}", st.error().message()),
        std::move(st.error())));
  }
  return answer;
}

void Library::Keep(std::stop_token stop, const Prepare& prepare) {
  {
    std::lock_guard lock(mu_);
    if (broken_) return;
  }
  if (prepare) {
    if (auto st = prepare(); !st) {
      std::lock_guard lock(mu_);
      broken_ = std::move(st.error());
      changed_.notify_all();
      return;
    }
  }
  const std::stop_callback on_stop(stop, [this] { Wake(); });
  std::vector<pollfd> fds;
  for (;;) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (stop.stop_requested()) break;
      if (wanted_ && helper_.fd < 0) {
        wanted_ = false;
        starting_ = true;
        start = true;
      }
      // The helper no call holds, for its end alone (an answer is its
      // caller's to read); the killed ones, for theirs.
      fds.assign({pollfd{wake_, POLLIN, 0}, pollfd{busy_ ? -1 : helper_.fd, POLLRDHUP, 0}});
      for (const Helper& h : ended_) fds.push_back(pollfd{h.fd, POLLIN, 0});
    }
    if (start) {
      auto made = Start();
      std::lock_guard lock(mu_);
      starting_ = false;
      if (made) {
        helper_ = *made;
        failed_.reset();
      } else {
        failed_ = std::move(made.error());
      }
      changed_.notify_all();
      continue;
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    std::lock_guard lock(mu_);
    // A helper that ended while idle (killed from outside, or by the
    // kernel's memory killer) is replaced before the next call needs it.
    if (fds[1].revents != 0 && !busy_ && helper_.fd == fds[1].fd) Retire();
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::erase_if(ended_,
                    [&](const Helper& h) { return h.fd == fds[i].fd && Reaped(h.pid, h.fd); });
    }
  }
  std::vector<Helper> ended;
  {
    std::lock_guard lock(mu_);
    if (helper_.fd >= 0) Retire();
    ended.swap(ended_);
  }
  Reap(ended, std::chrono::steady_clock::now() + kReapWait);
}

void Library::Retire() {
  if (helper_.pid <= 0) return;
  ::kill(helper_.pid, SIGKILL);
  ended_.push_back(helper_);
  helper_ = {};
  wanted_ = true;
  Wake();
}

errors::Result<Library::Helper> Library::Start() const {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return errors::Fail(errors::Error::FromErrno("nft: start the helper process", errno));
  }
  const std::vector<std::string> env = proc::MinimalEnvironment();
  proc::LaunchSpec spec;
  spec.path = "/proc/self/exe";
  spec.exec_fd = exe_;
  spec.argv = {kHelperName, HelperArgument()};
  spec.env = &env;
  spec.stdio = {pair[1], pair[1], 2};
  auto pid = proc::Launch(spec, "nft: start the helper process");
  ::close(pair[1]);
  if (!pid) {
    ::close(pair[0]);
    return errors::Fail(std::move(pid.error()));
  }
  return Helper{*pid, pair[0]};
}

// Waits until each killed helper has ended, or the deadline; one still held
// by the kernel then is left to end by itself.
void Library::Reap(std::vector<Helper>& ended, std::chrono::steady_clock::time_point deadline) {
  while (!ended.empty()) {
    std::vector<pollfd> fds;
    for (const Helper& h : ended) fds.push_back(pollfd{h.fd, POLLIN, 0});
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents != 0 && Reaped(ended[i].pid, ended[i].fd)) {
        ended.erase(ended.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (const Helper& h : ended) {
    (void)::waitpid(h.pid, nullptr, WNOHANG);
    ::close(h.fd);
  }
}

void Library::Wake() const {
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

}  // namespace korvantile::nft
