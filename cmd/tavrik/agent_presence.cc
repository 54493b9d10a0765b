#include "cmd/tavrik/agent_presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "internal/agent/state_lock.h"
#include "internal/file/file.h"
#include "internal/text/number.h"

namespace korvantile::tavrik {
namespace {

// Enough for a process id and a line end.
constexpr size_t kPidTextMax = 32;

std::string PidIn(int fd) {
  char buf[kPidTextMax] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "";
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto pid = text::ParseInt(text);
  return pid && *pid > 0 ? std::to_string(*pid) : "";
}

// The kernel's list of the locks held; world-readable, and small.
constexpr const char* kProcLocks = "/proc/locks";
constexpr size_t kProcLocksMax = 4 << 20;

// For a lock file this user may not open (the agent's, 0600, and the tool
// dropped to the state file's owner): whether the kernel lists a lock on
// it, matched by device and inode as /proc/locks writes them.
AgentPresence FromProcLocks(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return AgentPresence{AgentPresence::State::kUnknown, "", path + ": " + std::strerror(errno)};
  }
  auto locks = file::ReadFile(kProcLocks, kProcLocksMax);
  if (!locks) return AgentPresence{AgentPresence::State::kUnknown, "", locks.error().message()};
  const std::string id = fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev),
                                     static_cast<unsigned long>(st.st_ino));
  return locks->find(id) != std::string::npos ? AgentPresence{AgentPresence::State::kRunning, "", ""}
                                              : AgentPresence{AgentPresence::State::kStopped, "", ""};
}

}  // namespace

AgentPresence ProbeAgent(const std::string& state_path) {
  const std::string path = agent::StateLock::PathFor(state_path);
  // Never through a link: only the agent's own file says anything.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return AgentPresence{AgentPresence::State::kStopped, "", ""};
    if (err == EACCES) return FromProcLocks(path);
    return AgentPresence{AgentPresence::State::kUnknown, "", path + ": " + std::strerror(err)};
  }
  flock lk{};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;
  AgentPresence found;
  if (::fcntl(fd, F_OFD_GETLK, &lk) != 0) {
    found = AgentPresence{AgentPresence::State::kUnknown, "", path + ": " + std::strerror(errno)};
  } else if (lk.l_type == F_UNLCK) {
    found = AgentPresence{AgentPresence::State::kStopped, "", ""};
  } else {
    found = AgentPresence{AgentPresence::State::kRunning, PidIn(fd), ""};
  }
  ::close(fd);
  return found;
}

}  // namespace korvantile::tavrik
