/*
 * Runs a program with its output on a pipe. Start launches it and keeps the read end, Read drains
 * that, and Wait reaps the child and closes the pipe, so output must be read before Wait. Only
 * pid_ is shared between threads: Start publishes it, Wait resets it to -1 before reaping, and
 * Stop signals only a positive value.
 */
#include "internal/journal/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/proc/environment.h"
#include "internal/proc/launch.h"

namespace korvantile::journal {

Child::~Child() {
  // reaped_ is true until a Start succeeds, so an unstarted Child has nothing to signal or wait
  // for.
  if (!reaped_) {
    Stop();
    (void)Wait();
  }
  if (out_ >= 0) ::close(out_);
}

errors::Status Child::Start(const std::string& path, const std::string& name,
                            const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errors::Error::FromErrno("pipe", errno));
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(errors::Error::FromErrno("open /dev/null", err));
  }
  // The launch spec holds only a pointer to this vector, so it must live until Launch returns.
  const std::vector<std::string> env = proc::MinimalEnvironment();
  proc::LaunchSpec launch;
  launch.path = path;
  launch.env = &env;
  launch.argv.push_back(name);
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stdio = {null, fds[1], 2};
  launch.death_signal = SIGTERM;
  launch.own_group = true;
  // The parent closes its write end right after this; while it stayed open, Read would never see
  // the end of the output.
  auto pid = proc::Launch(launch, "exec " + launch.path);
  ::close(null);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(std::move(pid.error()));
  }
  // Also from the parent's side, so that the group exists before any Stop.
  ::setpgid(*pid, *pid);
  out_ = fds[0];
  reaped_ = false;
  pid_.store(*pid);
  return {};
}

errors::Result<size_t> Child::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(out_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A signal that interrupts the read is no error, so the call is repeated.
    if (errno != EINTR) return std::unexpected(errors::Error::FromErrno("read output", errno));
  }
}

void Child::Stop() {
  const pid_t pid = pid_.load();
  // A negative number addresses the whole group. Without the check, a pid_ of -1 would turn into 1
  // and signal the init process.
  if (pid > 0) ::kill(-pid, SIGTERM);
}

errors::Status Child::Wait() {
  if (reaped_) return {};
  const pid_t pid = pid_.load();
  // Wait for the end without reaping, so that a concurrent Stop never
  // signals a process group whose number was given to someone else.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // The ended child still holds its number until waitpid below, and a Stop that loads pid_ from
  // here on does nothing.
  pid_.store(-1);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Set even if waitpid failed, so no second wait is tried. A later Wait returns success, whatever
  // this one reports.
  reaped_ = true;
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
  if (r < 0) return std::unexpected(errors::Error::FromErrno("wait", errno));
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errors::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return errors::Fail(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return errors::Fail("ended abnormally");
}

}  // namespace korvantile::journal
