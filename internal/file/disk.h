// Disk is the narrow interface between the file helpers of this package and
// the operating system: the handful of calls a whole-file write makes. The
// system's own (SystemDisk()) passes each call straight to the kernel; tests
// hand the helpers a Disk of their own that fails a chosen call, to show what
// a full disk or a refused directory leaves behind.
//
// Every call returns the failure as an Error made from errno, naming the
// operation and the path ("write /a/b.tmp-1-2: No space left on device").
// SystemDisk() is stateless and safe from any thread; a test's Disk says
// what it allows.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::file {

class Disk {
 public:
  virtual ~Disk() = default;

  // open(2) with O_CLOEXEC added; the descriptor.
  virtual errors::Result<int> Open(const std::string& path, int flags, mode_t mode) = 0;
  // One write(2) of at most data.size() bytes; the count written (EINTR is
  // retried by the caller). `path` names the file in errors.
  virtual errors::Result<size_t> Write(int fd, std::string_view data, const std::string& path) = 0;
  // Sets the permission bits and, when uid or gid is not -1, the owner.
  virtual errors::Status SetMode(int fd, mode_t mode, uid_t uid, gid_t gid,
                                 const std::string& path) = 0;
  // fsync(2) of an open descriptor.
  virtual errors::Status Sync(int fd, const std::string& path) = 0;
  // close(2); the descriptor is gone whatever it returns.
  virtual errors::Status Close(int fd, const std::string& path) = 0;
  // rename(2) of from over to.
  virtual errors::Status Rename(const std::string& from, const std::string& to) = 0;
  // Opens the directory and flushes its entries (a rename inside it) to the disk.
  virtual errors::Status SyncDir(const std::string& dir) = 0;
  // unlink(2).
  virtual errors::Status Remove(const std::string& path) = 0;
};

// The operating system's own.
Disk& SystemDisk();

}  // namespace korvantile::file
