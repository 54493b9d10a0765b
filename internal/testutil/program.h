// Test support for running a built program: its output, its exit
// status, and a throwaway system user for the privilege tests.
//
// Test-only; one thread.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/testutil/temp_dir.h"

namespace korvantile::testutil {

struct Ran {
  int status = -1;  // the exit status; -1 when the program did not exit
  std::string out;
  std::string err;
};

struct RunOptions {
  // The environment, whole ("NAME=value"); nothing else is passed on.
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TZ=UTC"};
  // Run as this user and group with no supplementary groups. The program
  // then runs from a copy in a directory of its own that any user can
  // reach, since the build tree may lie where others cannot (a clone under
  // /root, a mktemp -d directory).
  std::optional<uid_t> uid;
  gid_t gid = 0;
  // What the program reads on its standard input; empty: /dev/null.
  std::string input;
};

// Runs program with args; standard output and error go to files in a
// temporary directory of its own and are read back once it exits.
inline Ran RunProgram(std::string program, const std::vector<std::string>& args,
                      const RunOptions& options = {}) {
  TempDir dir;
  TempDir reachable;
  if (options.uid) {
    const std::string copy = reachable.File(std::filesystem::path(program).filename().string());
    std::error_code failed;
    std::filesystem::copy_file(program, copy, failed);
    if (failed || ::chmod(reachable.path().c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0)
      return Ran{};
    program = copy;
  }
  const std::string out_path = dir.File("out");
  const std::string err_path = dir.File("err");
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::string in_path = "/dev/null";
  if (!options.input.empty()) {
    in_path = dir.File("in");
    dir.Write("in", options.input);
  }
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    const int in_fd = ::open(in_path.c_str(), O_RDONLY);
    ::dup2(in_fd, 0);
    if (options.uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(options.gid) != 0 || ::setuid(*options.uid) != 0)
        ::_exit(127);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  Ran ran;
  int wstatus = 0;
  if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    ran.status = WEXITSTATUS(wstatus);
  ran.out = TempDir::Read(out_path);
  ran.err = TempDir::Read(err_path);
  return ran;
}

// A system user and its group made for one test program and removed at its
// end; ok() is false when this process cannot make one (not root, no
// useradd).
class ThrowawayUser {
 public:
  ThrowawayUser() : name_("kvtest" + std::to_string(::getpid())) {
    if (::geteuid() != 0) return;
    const std::string add = "useradd --system --no-create-home --user-group --shell /bin/false " +
                            name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    made_ = true;
    if (const struct passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
  }
  ~ThrowawayUser() {
    if (made_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool ok() const { return made_ && uid_ != 0; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace korvantile::testutil
