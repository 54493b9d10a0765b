// StateLock makes one agent the only one on a state file: an exclusive
// lock on a file beside it (the state file's path with ".lock" appended),
// held for as long as the agent runs. It is an open-file-description lock
// (fcntl F_OFD_SETLK): the kernel releases it when its holder exits in any
// way, kill -9 included, so it is never left stale, and a second taker is
// refused even inside the same process. The file itself stays and is
// reused. The holder writes its process id into the file, which a refused
// agent names.
//
// The lock file goes with its directory (rm -rf of the state directory):
// HeldAt tells whether the file at the lock path is still the one held, and
// the agent then takes the lock at the path again (Take), so that a second
// agent is still refused; when another agent took it meanwhile, the first
// has lost its state file.
//
// The one-shot modes that only read (validate, dry run) take no lock.
//
// Not copyable; movable. One owner.
#pragma once

#include <string>

#include "internal/errors/error.h"

namespace korvantile::agent {

class StateLock {
 public:
  StateLock() = default;
  // Takes the lock of the state file at state_path, without waiting. When
  // another process holds it: "agent: the state file <path> is in use by
  // another agent (pid <n>) — only one agent may run on a state file",
  // with Code::kBusy.
  static errors::Result<StateLock> Take(const std::string& state_path);

  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&& other) noexcept;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // Closing the file releases the lock.
  ~StateLock();

  bool held() const { return fd_ >= 0; }
  // Whether the entry at the lock path of state_path is the file this lock
  // holds; false when it was removed or another file took its place.
  bool HeldAt(const std::string& state_path) const;
  // The lock file's path: the state file's with ".lock" appended.
  static std::string PathFor(const std::string& state_path) { return state_path + ".lock"; }

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvantile::agent
