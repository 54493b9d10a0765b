#include "internal/proc/launch.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace korvantile::proc {
namespace {

// Everything the new process needs, prepared before it exists: between
// vfork and exec only async-signal-safe calls are made, and nothing is
// allocated.
struct Prepared {
  const char* path;
  char* const* argv;
  char* const* envp;
  std::array<int, 3> stdio;
  int report;   // write end of the pipe that carries an exec failure back
  int exec_fd;  // the program as an open file, or -1
  int death_signal;
  bool own_group;
  pid_t parent;
  int fd_limit;  // where closing stops when close_range is missing
};

[[noreturn]] void Abandon(int report, int err) {
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Closes every descriptor above 2 but a and b (-1: none).
void CloseAbove2Except(int a, int b, int limit) {
  if (a > b) std::swap(a, b);
  bool done = true;
  unsigned from = 3;
  for (int keep : {a, b}) {
    if (keep < static_cast<int>(from)) continue;
    if (keep > static_cast<int>(from)) {
      done = done && ::close_range(from, static_cast<unsigned>(keep - 1), 0) == 0;
    }
    from = static_cast<unsigned>(keep) + 1;
  }
  if (done && ::close_range(from, ~0U, 0) == 0) return;
  for (int fd = 3; fd < limit; ++fd) {
    if (fd != a && fd != b) ::close(fd);
  }
}

[[noreturn]] void BecomeProgram(const Prepared& p) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (p.own_group) ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, p.death_signal) != 0) Abandon(p.report, errno);
  // The launching thread may have ended before the signal was armed.
  if (::getppid() != p.parent) ::_exit(127);
  for (int i = 0; i < 3; ++i) {
    const int ok = p.stdio[i] == i ? ::fcntl(i, F_SETFD, 0) : ::dup2(p.stdio[i], i);
    if (ok < 0) Abandon(p.report, errno);
  }
  CloseAbove2Except(p.report, p.exec_fd, p.fd_limit);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (p.exec_fd >= 0) {
    ::fexecve(p.exec_fd, p.argv, p.envp);
  } else {
    ::execve(p.path, p.argv, p.envp);
  }
  Abandon(p.report, errno);
}

// Kept apart so that nothing the caller holds lives across vfork.
pid_t Spawn(const Prepared& p) {
  const pid_t pid = ::vfork();
  if (pid == 0) BecomeProgram(p);
  return pid;
}

std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

errors::Result<pid_t> Launch(const LaunchSpec& spec, std::string_view what) {
  std::vector<char*> argv = Pointers(spec.argv);
  std::vector<char*> envp;
  if (spec.env != nullptr) envp = Pointers(*spec.env);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return errors::Fail(errors::Error::FromErrno(std::string(what) + ": pipe", errno));
  }
  struct rlimit files {};
  const int limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (1u << 20)
                        ? static_cast<int>(files.rlim_cur)
                        : 1 << 20;
  const Prepared p{.path = spec.path.c_str(),
                   .argv = argv.data(),
                   .envp = spec.env != nullptr ? envp.data() : environ,
                   .stdio = spec.stdio,
                   .report = report[1],
                   .exec_fd = spec.exec_fd,
                   .death_signal = spec.death_signal,
                   .own_group = spec.own_group,
                   .parent = ::getpid(),
                   .fd_limit = limit};
  // No handler of this process may run in the new one before its exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = Spawn(p);
  const int spawn_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return errors::Fail(errors::Error::FromErrno(std::string(what) + ": fork", spawn_err));
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return errors::Fail(errors::Error::FromErrno(what, err));
  }
  return pid;
}

}  // namespace korvantile::proc
