/*
 * Runs a program with pipes on its standard streams, driven wholly by the caller's thread. Start
 * makes the pipes and launches; Read and Wait then loop over Pump, which does one poll round of
 * feeding input, collecting output and noticing the exit. All progress is kept in State, so a call
 * that ends on a stop or deadline can be followed by another that carries on from there. Between
 * calls nothing is read, and a program that fills a pipe waits for the next one. Destroying the
 * state kills and reaps a program whose end has not been noted.
 */
#include "internal/proc/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/proc/launch.h"
#include "internal/proc/look_path.h"

namespace korvantile::proc {
namespace {

// Bytes taken from one pipe per wake-up: large enough that a chatty program
// needs few system calls, small enough to keep a streaming reader's buffer
// short.
constexpr std::size_t kChunk = 64 << 10;
// Without a pidfd (kernels before 5.3) the end of a program is noticed by
// looking every so often.
constexpr int kExitPollMs = 10;

// Leaves -1 behind, which means closed throughout: a second call does nothing, and Pump no longer
// polls that descriptor.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE: the
// signal is blocked on this thread for the write, and one that the write
// raised is taken back before the mask is restored.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  // A SIGPIPE that was pending before the write belongs to someone else and must survive, so only
  // one that was not there before is taken back below.
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

}  // namespace

errors::Status Exit::Check() const {
  if (code == 0) return {};
  if (signal != 0) return errors::Fail(fmt::format("killed by signal {}", signal));
  return errors::Fail(fmt::format("exit status {}", code));
}

struct Child::State {
  std::string program;
  pid_t pid = -1;
  int pidfd = -1;
  int in = -1, out = -1, err = -1;
  int wake = -1;  // eventfd written when a stop is requested
  std::string input;
  std::size_t input_done = 0;
  std::string out_buf, err_buf;
  std::size_t limit = kDefaultOutputLimit;
  bool merge = false;
  bool truncated = false;
  // Empty until waitpid gives a status or fails. Once it is set the pid is not signalled or waited
  // for again, since the kernel may have given that number to another process.
  std::optional<Exit> exit;

  ~State() {
    // The pid is still -1 when Start gave up before launching, and kill with -1 would signal every
    // process the caller may reach.
    if (pid > 0 && !exit) KillAndReap();
    CloseFd(in);
    CloseFd(out);
    CloseFd(err);
    CloseFd(pidfd);
    CloseFd(wake);
  }

  void NoteStatus(int status) {
    Exit e;
    if (WIFEXITED(status)) {
      e.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      e.signal = WTERMSIG(status);
    }
    exit = e;
  }

  void Reap(bool block) {
    if (exit) return;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      NoteStatus(status);
    } else if (r < 0) {
      exit = Exit{};  // not ours to reap any more: count it as ended
    }
  }

  void KillAndReap() {
    if (exit) return;
    ::kill(pid, SIGKILL);
    Reap(true);
  }

  // Drops what exceeds the limit but has still read it, so the program does not stall on a full
  // pipe. With a limit of 100 and 90 bytes held, a chunk of 30 adds 10 and sets truncated. The
  // limit bounds the bytes not yet taken, separately for each buffer.
  void Append(std::string& buf, const char* data, std::size_t n) {
    std::size_t room = buf.size() < limit ? limit - buf.size() : 0;
    if (n > room) truncated = true;
    buf.append(data, std::min(n, room));
  }

  // Reads once from a readable pipe; closes it at its end.
  void Drain(int& fd, std::string& buf) {
    char chunk[kChunk];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      Append(buf, chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      CloseFd(fd);
    }
  }

  void Feed() {
    if (input_done >= input.size()) {
      // Closing after the last byte is what gives the program end of file on its input.
      CloseFd(in);
      return;
    }
    ssize_t n = WriteNoSigpipe(in, input.data() + input_done, input.size() - input_done);
    if (n > 0) {
      input_done += static_cast<std::size_t>(n);
      if (input_done >= input.size()) CloseFd(in);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      CloseFd(in);  // the program stopped reading: the rest is dropped
    }
  }

  // One round of waiting: writes input, reads outputs and notices the end
  // of the program, whichever is ready first.
  errors::Status Pump(const std::stop_token& stop, Deadline deadline) {
    if (stop.stop_requested()) return errors::Fail(program + ": stopped", errors::Code::kCanceled);
    pollfd fds[5];
    int n = 0;
    int in_at = -1, out_at = -1, err_at = -1, pid_at = -1;
    if (in >= 0) fds[in_at = n++] = {in, POLLOUT, 0};
    if (out >= 0) fds[out_at = n++] = {out, POLLIN, 0};
    if (err >= 0) fds[err_at = n++] = {err, POLLIN, 0};
    if (!exit && pidfd >= 0) fds[pid_at = n++] = {pidfd, POLLIN, 0};
    // Added last, so that fds[n - 1] finds it whichever of the others are polled.
    fds[n++] = {wake, POLLIN, 0};

    int timeout = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) {
        return errors::Fail(program + ": deadline passed", errors::Code::kTimeout);
      }
      // Rounded up: with 0.3 ms left, a timeout cut to 0 would make poll return at once and the
      // caller's loop spin until the deadline.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout = ms > 1 << 30 ? 1 << 30 : static_cast<int>(ms);
    }
    if (!exit && pidfd < 0 && (timeout < 0 || timeout > kExitPollMs)) timeout = kExitPollMs;

    int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) return {};
      return errors::Fail(errors::Error::FromErrno(program + ": poll", errno));
    }
    if (fds[n - 1].revents != 0) {
      // Reading resets the eventfd. It may hold a wake-up left from an earlier call with another
      // token, so the current token decides whether this is a stop.
      uint64_t count;
      (void)::read(wake, &count, sizeof count);
      if (stop.stop_requested()) {
        return errors::Fail(program + ": stopped", errors::Code::kCanceled);
      }
    }
    // Any event counts, not just the one asked for: a hang-up or error may come alone, and only
    // the read or write that follows closes the descriptor. Left open, it would wake poll again
    // and again.
    if (in_at >= 0 && fds[in_at].revents != 0) Feed();
    if (out_at >= 0 && fds[out_at].revents != 0) Drain(out, out_buf);
    if (err_at >= 0 && fds[err_at].revents != 0) Drain(err, merge ? out_buf : err_buf);
    if (pid_at >= 0 ? fds[pid_at].revents != 0 : !exit) Reap(false);
    // Only the input is closed here; the output pipes may still hold bytes written before the exit
    // and are read to their end.
    if (exit && in >= 0) CloseFd(in);
    return {};
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete, because unique_ptr needs the whole type to delete it.
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

errors::Result<Child> Child::Start(const Spec& spec) {
  auto state = std::make_unique<State>();
  state->program = spec.program;
  state->input = spec.input;
  state->limit = spec.output_limit;
  state->merge = spec.merge_stderr;

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      (!spec.merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return errors::Fail(errors::Error::FromErrno("start " + spec.program + ": pipe", e));
  }
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) {
    int e = errno;
    close_all();
    return errors::Fail(errors::Error::FromErrno("start " + spec.program + ": eventfd", e));
  }

  auto path = LookPath(spec.program);
  if (!path) {
    close_all();
    return errors::Fail(errors::Error::FromErrno("start " + spec.program, ENOENT));
  }
  LaunchSpec launch;
  launch.path = std::move(*path);
  launch.argv.reserve(spec.args.size() + 1);
  launch.argv.push_back(spec.program);
  launch.argv.insert(launch.argv.end(), spec.args.begin(), spec.args.end());
  if (spec.env) launch.env = &*spec.env;
  launch.stdio = {in_pipe[0], out_pipe[1], spec.merge_stderr ? out_pipe[1] : err_pipe[1]};
  auto pid = Launch(launch, "start " + spec.program);
  if (!pid) {
    close_all();
    return errors::Fail(std::move(pid.error()));
  }
  state->pid = *pid;
  state->pidfd = PidfdOpen(*pid);
  // The program's ends must be closed on this side. A write end kept here would hold back end of
  // file on the output, and Wait would not finish.
  CloseFd(in_pipe[0]);
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  state->in = std::exchange(in_pipe[1], -1);
  state->out = std::exchange(out_pipe[0], -1);
  state->err = std::exchange(err_pipe[0], -1);
  for (int fd : {state->in, state->out, state->err}) {
    // Only this side becomes non-blocking; the program's ends are separate open files and keep
    // their mode.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (state->input.empty()) CloseFd(state->in);
  return Child(std::move(state));
}

namespace {

// Wakes a waiting Pump when a stop is requested from another thread.
struct StopWake {
  explicit StopWake(int fd) : fd(fd) {}
  void operator()() const {
    uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  }
  int fd;
};

}  // namespace

errors::Result<std::size_t> Child::Read(std::span<char> buf, std::stop_token stop,
                                        Deadline deadline) {
  State& s = *state_;
  // Its destructor waits for a callback running on another thread, so no write to the eventfd
  // outlasts this call.
  std::stop_callback wake(stop, StopWake(s.wake));
  // Buffered bytes are served before any waiting. For a non-empty buf, a result of 0 means the
  // output has ended, though the program may still run.
  while (s.out_buf.empty() && s.out >= 0) {
    if (auto st = s.Pump(stop, deadline); !st) return errors::Fail(std::move(st.error()));
  }
  std::size_t n = std::min(buf.size(), s.out_buf.size());
  std::copy_n(s.out_buf.data(), n, buf.data());
  s.out_buf.erase(0, n);
  return n;
}

errors::Result<Exit> Child::Wait(std::stop_token stop, Deadline deadline) {
  State& s = *state_;
  std::stop_callback wake(stop, StopWake(s.wake));
  // The exit alone is not enough: a descendant that inherited an output pipe keeps this waiting
  // until it closes its copy.
  while (!s.exit || s.out >= 0 || s.err >= 0) {
    if (auto st = s.Pump(stop, deadline); !st) return errors::Fail(std::move(st.error()));
  }
  return *s.exit;
}

std::string Child::TakeOutput() { return std::exchange(state_->out_buf, {}); }
std::string Child::TakeErrors() { return std::exchange(state_->err_buf, {}); }
bool Child::Truncated() const { return state_->truncated; }
// Leaves the pipes open, so output written before the kill can still be collected with Read or
// Wait.
void Child::Kill() { state_->KillAndReap(); }
int Child::Pid() const { return state_->pid; }

}  // namespace korvantile::proc
