#include "internal/journal/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/proc/look_path.h"

namespace korvantile::journal {

Child::~Child() {
  if (!reaped_) {
    Stop();
    (void)Wait();
  }
  if (out_ >= 0) ::close(out_);
}

errors::Status Child::Start(const std::string& program, const std::vector<std::string>& args) {
  auto path = proc::LookPath(program);
  if (!path) return std::unexpected(path.error());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errors::Error::FromErrno("pipe", errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(errors::Error::FromErrno("fork", err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(fds[1], 1) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execv(path->c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Also from the parent's side, so that the group exists before any Stop.
  ::setpgid(pid, pid);
  out_ = fds[0];
  reaped_ = false;
  pid_.store(pid);
  return {};
}

errors::Result<size_t> Child::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(out_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errors::Error::FromErrno("read output", errno));
  }
}

void Child::Stop() {
  const pid_t pid = pid_.load();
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
  pid_.store(-1);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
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
