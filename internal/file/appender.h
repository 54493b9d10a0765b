// Appender is a file kept open for appending: every write goes to the end of
// the file as it is at that moment, so lines continue at the new end after
// the file is truncated in place. Used for files that grow line by line for
// the life of a process (the agent's log file).
//
// Identity gives the device and inode numbers taken when the file was
// opened, so that the owner can tell when its path names another file
// (rotation by rename and create).
//
// Thread safety: Write may be called from several threads (each is one
// write(2)); Open, Close and moves need the caller's lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::file {

// The device and inode numbers of a file; both 0 when unknown.
struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The identity of the entry at path, a final link not followed (a link put
// where the file was is another file).
errors::Result<Identity> IdentityOf(const std::string& path);

// Where a file this process holds open lies now, found through its open
// descriptors: the path the kernel gives for it, or "" when it has no name
// any more (removed, or replaced by a rename over it) or none is open.
std::string NameOfOpen(const Identity& id);

class Appender {
 public:
  Appender() = default;
  ~Appender();
  Appender(Appender&& other) noexcept;
  Appender& operator=(Appender&& other) noexcept;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  // Opens path write-only for appending, creating it with `mode` (less the
  // process's umask) when missing; opened and checked as OpenOwned does
  // (owned.h), so a link or another user's file at path is refused.
  static errors::Result<Appender> Open(const std::string& path, mode_t mode);

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The identity read from the open descriptor at Open; 0 and 0 when that failed.
  Identity identity() const { return identity_; }

  // Writes all of data at the end of the file.
  errors::Status Write(std::string_view data);
  // Closes the file; the Appender is then closed whatever the result.
  errors::Status Close();

 private:
  int fd_ = -1;
  std::string path_;
  Identity identity_;
};

}  // namespace korvantile::file
