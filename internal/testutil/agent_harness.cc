/*
 * Starts one agent process at a time and watches it from outside, through its standard error file,
 * the state file and nft. A test writes the tree, calls Start, then waits, looks or signals. While
 * pid_ is above zero a child is still to be reaped. WaitForLine, Running and Reap can each be the
 * one that collects the exit; they then clear pid_ and keep the wait status in status_, where a
 * later Stop or Wait finds it.
 */
#include "internal/testutil/agent_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/file/file.h"
#include "internal/proc/run.h"
#include "internal/testutil/installed_trees.h"

namespace korvantile::testutil {
namespace {

using namespace std::chrono_literals;

// Between two looks at the agent's output or state.
constexpr auto kPollEvery = 20ms;

}  // namespace

errors::Result<std::unique_ptr<AgentHarness>> AgentHarness::Create(std::string binary) {
  if (const errors::Status& hidden = InstalledTreesHidden(); !hidden) {
    return errors::FailWrap(hidden.error(), "installed trees not hidden");
  }
  auto ns = nft::TestNamespace::Create();
  if (!ns) return std::unexpected(std::move(ns.error()));
  std::unique_ptr<AgentHarness> h(new AgentHarness(std::move(binary), std::move(*ns)));
  if (!h->dir_.ok()) return errors::Fail("no temporary directory");
  h->dir_.MakeDir("conf");
  h->dir_.MakeDir("logs");
  return h;
}

AgentHarness::~AgentHarness() {
  // Members are destroyed after this body, so the agent is gone before its tree and namespace are.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void AgentHarness::Append(std::string_view rel, std::string_view content) const {
  (void)file::Append(Path(rel), content, 0644);
}

errors::Status AgentHarness::Start(std::vector<std::string> env, std::vector<std::string> args) {
  if (pid_ > 0) return errors::Fail("the agent runs already");
  // Counted before the open, so that Stderr builds the same name: the first run has stderr.1, the
  // second stderr.2, and no search matches an earlier run's text.
  ++runs_;
  status_.reset();
  const std::string err_path = Path("stderr." + std::to_string(runs_));
  // env takes NAME=value words up to the first word without "=", so env must come before "ip"; a
  // later PATH there replaces this one. env and ip each exec the next program in place, so the
  // forked pid becomes the agent's own.
  std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                   "TZ=UTC"};
  argv.insert(argv.end(), env.begin(), env.end());
  for (const char* w : {"ip", "netns", "exec"}) argv.emplace_back(w);
  argv.push_back(ns_->name());
  argv.push_back(binary_);
  argv.insert(argv.end(), {"-config", ConfigDir(), "-state", StatePath()});
  argv.insert(argv.end(), args.begin(), args.end());
  // These point into argv's strings, so argv must not change after this. Built before the fork, as
  // the child should not allocate.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) return errors::Fail(errors::Error::FromErrno("open " + err_path, errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The copy on descriptor 2 loses close-on-exec and so outlives execv. When execv fails, _exit
    // gives 127 without running the test's own exit handlers.
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(err_fd, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(err_fd);
  if (pid < 0) return errors::Fail(errors::Error::FromErrno("fork", errno));
  pid_ = pid;
  return {};
}

std::string AgentHarness::Stderr() const {
  return TempDir::Read(Path("stderr." + std::to_string(runs_)));
}

std::optional<std::string> AgentHarness::WaitForLine(std::string_view text,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::string out = Stderr();
    const size_t at = out.find(text);
    // With "one\ntwo ok\n" and text "ok", at is 8, begin 3 and end 10, so the 6 bytes from 4 are
    // returned: "two ok". A last line without its newline is returned as far as it was written.
    if (at != std::string::npos) {
      const size_t begin = out.rfind('\n', at);
      const size_t end = out.find('\n', at);
      const size_t from = begin == std::string::npos ? 0 : begin + 1;
      return out.substr(from, end == std::string::npos ? std::string::npos : end - from);
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      continue;  // read what it wrote last
    }
    // Reached after an exit only once the output was read again.
    if (pid_ <= 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollEvery);
  }
}

int AgentHarness::Reap(std::chrono::milliseconds timeout) {
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // status_ stays empty here, so a later Wait gives -1 too.
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(kPollEvery);
    }
    pid_ = -1;
    status_ = status;
  }
  if (!status_) return -1;
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

bool AgentHarness::Running() {
  int status = 0;
  if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    status_ = status;
  }
  return pid_ > 0;
}

// The guard matters: kill with pid -1 would signal every process the caller may signal.
void AgentHarness::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

int AgentHarness::Stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ > 0) ::kill(pid_, sig);
  return Reap(timeout);
}

int AgentHarness::Wait(std::chrono::milliseconds timeout) { return Reap(timeout); }

int64_t AgentHarness::LinesRead() const {
  auto state = State();
  if (!state) return -1;
  auto health = state->Health();
  if (!health || !*health) return -1;
  return (*health)->lines_read;
}

int AgentHarness::ActiveBans(std::string_view value) const {
  auto state = State();
  if (!state) return -1;
  auto active = state->ActiveSanctionsFor(
      value, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return active ? static_cast<int>(active->size()) : -1;
}

std::string AgentHarness::Table() const {
  auto out = ns_->Run({"nft", "list", "table", "inet", "korvantile"});
  return out ? out->out : std::string();
}

void AgentHarness::WriteBanningTree(std::string_view agent_extra) const {
  // agent_extra follows the ports line, so text at column zero starts a new top-level key.
  Write("conf/agent.yaml", "logs:\n  - path: " + Path("logs/auth.log") +
                               "\n    log: ssh\n    ports: [22]\n" + std::string(agent_extra));
  Write("conf/parsers/refused.yaml",
        "parser: refused\nlog: ssh\nprefilter: 'Failed '\n"
        "regex: 'Failed password for (?P<user>\\S+) from (?P<ip>[0-9A-Fa-f:.]+)'\n");
  Write("conf/policies/hour.yaml", "policy: hour\ndurations: [1h]\nports: service\n");
  Write("conf/rules/refused.yaml",
        "rule: refused\nparsers: [refused]\nthreshold: 3/1m\nban: hour\nreport: none\n");
  Write("logs/auth.log", "");
}

bool AgentHarness::InNamespace(const std::function<void()>& fn) {
  if (auto up = ns_->Run({"ip", "link", "set", "lo", "up"}); !up || !up->exit.Ok()) return false;
  bool entered = false;
  // A socket stays in the namespace it was made in, even after this thread ends. The join makes
  // reading entered safe.
  std::thread inside([&] {
    const int fd = ::open(("/var/run/netns/" + ns_->name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // setns changes this thread alone; it ends with the thread.
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  inside.join();
  return entered;
}

std::string RunOnHost(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  proc::Spec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.merge_stderr = true;
  spec.timeout = limit;
  auto out = proc::Run(spec);
  if (!out) return out.error().message();
  // A silent failure becomes "failed", since "" means success.
  if (!out->exit.Ok()) return out->out.empty() ? "failed" : out->out;
  return "";
}

}  // namespace korvantile::testutil
