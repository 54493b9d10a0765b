#include "internal/agent/state_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "internal/file/owned.h"
#include "internal/text/number.h"

namespace korvantile::agent {
namespace {

// The lock file holds nothing secret, but it lives beside the state file,
// whose directory is the agent's alone.
constexpr mode_t kLockFileMode = 0600;
// Enough for a process id and a line end.
constexpr size_t kPidTextMax = 32;

flock WholeFile(short type) {
  flock lk{};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // to the end, however long the file grows
  return lk;
}

// The holder's process id as it wrote it into the file; "unknown" when the
// file does not say (the holder is between taking the lock and writing).
std::string HolderOf(int fd) {
  char buf[kPidTextMax] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n > 0) {
    std::string_view text(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (auto pid = text::ParseInt(text); pid && *pid > 0) return std::to_string(*pid);
  }
  return "unknown";
}

// Replaces the file's text with this process's id; a failure only costs
// the operator a hint, so it is not reported.
void WritePid(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  (void)::pwrite(fd, text.data(), text.size(), 0);
}

}  // namespace

errors::Result<StateLock> StateLock::Take(const std::string& state_path) {
  const std::string path = PathFor(state_path);
  // Never through a link, never another user's file: the lock file may lie
  // in a directory others can write to.
  if (auto trusted = file::CheckTrusted(path); !trusted) {
    return errors::FailWrap(std::move(trusted.error()), "agent: locking the state file");
  }
  auto opened = file::OpenOwned(path, O_RDWR | O_CREAT, kLockFileMode);
  if (!opened) return errors::FailWrap(std::move(opened.error()), "agent: locking the state file");
  const int fd = *opened;
  flock lk = WholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    const int err = errno;
    if (err == EACCES || err == EAGAIN) {
      const std::string holder = HolderOf(fd);
      ::close(fd);
      return errors::Fail("agent: the state file " + state_path + " is in use by another agent (pid " +
                              holder + ") — only one agent may run on a state file",
                          errors::Code::kBusy);
    }
    ::close(fd);
    return errors::Fail(
        errors::Wrap(errors::Error::FromErrno("lock " + path, err), "agent: locking the state file"));
  }
  WritePid(fd);
  return StateLock(fd);
}

bool StateLock::HeldAt(const std::string& state_path) const {
  struct stat held {};
  struct stat at_path {};
  return fd_ >= 0 && ::fstat(fd_, &held) == 0 &&
         ::lstat(PathFor(state_path).c_str(), &at_path) == 0 && held.st_dev == at_path.st_dev &&
         held.st_ino == at_path.st_ino;
}

StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock& StateLock::operator=(StateLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace korvantile::agent
