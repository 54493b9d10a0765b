/*
 * Makes kernel network namespaces with the ip tool and gives tests three ways into them: commands
 * prefixed with "ip netns exec", a wrapper script called nft for an Exec, and setns on a thread.
 * Create clears leftovers, adds the namespace, writes the wrapper and lists the ruleset once as a
 * probe before it hands out the object; the destructor takes down the namespace and the directory.
 * NamespaceReader has its table queries join the calling thread first, then passes them to
 * netlink.
 */
#include "internal/nft/test_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace korvantile::nft {
namespace {

constexpr std::string_view kPrefix = "korvantile-test-";

// Folds a start failure and a bad exit status into one error result; the latter carries the
// command line and its error output. argv must hold at least the program, since front() is taken
// unchecked.
errors::Result<proc::Output> RunChecked(std::vector<std::string> argv, std::string input = {}) {
  proc::Spec spec;
  spec.program = argv.front();
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.input = std::move(input);
  spec.timeout = std::chrono::seconds(60);
  auto out = proc::Run(spec);
  if (!out) return out;
  if (auto st = out->exit.Check(); !st) {
    return errors::Fail(
        fmt::format("{}: {}: {}", fmt::join(argv, " "), st.error().message(), out->err));
  }
  return out;
}

// Deletes the namespaces of test processes that are gone.
void DeleteStale() {
  // Cleaning up is a best effort: when the list cannot be read, Create still goes on.
  auto list = RunChecked({"ip", "netns", "list"});
  if (!list) return;
  std::istringstream lines(list->out);
  for (std::string line; std::getline(lines, line);) {
    // A listed name may be followed by a space and an id in parentheses. With no space, find gives
    // npos and substr keeps the whole line.
    std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    std::string rest = name.substr(kPrefix.size());
    // For "korvantile-test-4321-0" the rest is "4321-0", and atoi stops at the dash, giving 4321.
    int pid = std::atoi(rest.c_str());
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone proves it is
    // gone; EPERM, for one, means it lives under another user. Values of 0 and below are skipped
    // because kill would take them as process groups.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    (void)RunChecked({"ip", "netns", "del", name});
  }
}

// Moves the calling thread into the network namespace at path.
errors::Status JoinNamespace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Error::FromErrno("open " + path, errno));
  const int joined = ::setns(fd, CLONE_NEWNET);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (joined != 0) return errors::Fail(errors::Error::FromErrno("setns " + path, err));
  return {};
}

}  // namespace

// Only the exact value "true" counts; an unset CI, "1" or "TRUE" gives false.
bool KernelRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// exec_ reads wrapper_dir_, which works because the class declares wrapper_dir_ first and members
// are initialized in declaration order.
TestNamespace::TestNamespace(std::string name, std::string wrapper_dir)
    : name_(std::move(name)), wrapper_dir_(std::move(wrapper_dir)), exec_(wrapper_dir_ + "/nft") {}

// Failures are dropped, as a destructor has no way to report them. A namespace that survives is
// picked up by DeleteStale once this process is gone.
TestNamespace::~TestNamespace() {
  (void)RunChecked({"ip", "netns", "del", name_});
  std::error_code ignored;
  std::filesystem::remove_all(wrapper_dir_, ignored);
}

errors::Result<std::unique_ptr<TestNamespace>> TestNamespace::Create() {
  // Tells apart the namespaces of one process; the pid in the name tells apart those of processes
  // running side by side.
  static std::atomic<int> counter{0};
  if (::geteuid() != 0) return errors::Fail("the tests do not run as root");
  DeleteStale();
  std::string name = fmt::format("{}{}-{}", kPrefix, ::getpid(), counter++);
  if (auto made = RunChecked({"ip", "netns", "add", name}); !made) {
    return errors::FailWrap(std::move(made.error()), "ip netns add");
  }
  // mkdtemp replaces the six X characters in place, so dir holds the real path afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (::mkdtemp(dir.data()) == nullptr) {
    (void)RunChecked({"ip", "netns", "del", name});
    return errors::Fail(errors::Error::FromErrno("mkdtemp", errno));
  }
  {
    // The inner scope closes the stream, so the script is fully written and no longer open for
    // writing when it is run.
    std::ofstream wrapper(dir + "/nft");
    // exec replaces the shell, so nft's exit status reaches the caller directly, and the quoted
    // "$@" keeps arguments with spaces whole.
    wrapper << "#!/bin/sh\nexec ip netns exec " << name << " nft \"$@\"\n";
  }
  ::chmod((dir + "/nft").c_str(), 0755);
  // From here the object owns the namespace and the directory, so returning on a failed probe
  // removes both.
  std::unique_ptr<TestNamespace> ns(new TestNamespace(name, dir));
  if (auto probe = ns->Run({"nft", "list", "ruleset"}); !probe) {
    return errors::FailWrap(std::move(probe.error()), "nft in the namespace");
  }
  return ns;
}

errors::Result<proc::Output> TestNamespace::Run(std::vector<std::string> argv,
                                                std::string input) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunChecked(std::move(full), std::move(input));
}

std::string TestNamespace::Ruleset() const {
  auto out = Run({"nft", "list", "ruleset"});
  return out ? out->out : "cannot list: " + out.error().message();
}

std::unique_ptr<Library> TestNamespace::Helper(std::chrono::nanoseconds limit) const {
  // The callback captures its own copy of the path, so it does not refer back to this object.
  const std::string path = "/var/run/netns/" + name_;
  return std::make_unique<Library>(limit, [path] { return JoinNamespace(path); });
}

// The remembered path belongs to the thread, not to the reader: two readers of one namespace join
// once per thread, while a thread that switches to a reader of another namespace joins again.
void NamespaceReader::Enter() const {
  thread_local std::string entered;
  if (entered != path_ && JoinNamespace(path_)) entered = path_;
}

errors::Result<TableShape> NamespaceReader::Shape(std::string_view table) {
  Enter();
  return netlink_.Shape(table);
}

errors::Result<bool> NamespaceReader::Holds(std::string_view table, std::string_view set,
                                            const Held& held) {
  Enter();
  return netlink_.Holds(table, set, held);
}

errors::Result<News> NamespaceReader::Changed(std::string_view table, std::string_view sets) {
  Enter();
  return netlink_.Changed(table, sets);
}

errors::Status NamespaceReader::Elements(std::string_view table, std::string_view set,
                                         const std::function<void(const Held&)>& each,
                                         std::stop_token stop) {
  Enter();
  return netlink_.Elements(table, set, each, stop);
}

}  // namespace korvantile::nft
