/*
 * Carries out the Disk calls with one or a few system calls each and turns a failure into an Error
 * built from errno. It keeps no state and does not retry, so an interrupted call comes back to the
 * caller as an error with EINTR. SystemDisk hands out the one shared instance.
 */
#include "internal/file/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvantile::file {
namespace {

// The error text is "<what> <path>" followed by the system's message; err is passed in because
// later calls may change errno.
errors::Error Failed(std::string_view what, const std::string& path, int err) {
  std::string text(what);
  text += ' ';
  text += path;
  return errors::Error::FromErrno(text, err);
}

class System final : public Disk {
 public:
  errors::Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return errors::Fail(Failed("open", path, errno));
    return fd;
  }

  errors::Result<size_t> Write(int fd, std::string_view data, const std::string& path) override {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) return errors::Fail(Failed("write", path, errno));
    return static_cast<size_t>(n);
  }

  errors::Status SetMode(int fd, mode_t mode, uid_t uid, gid_t gid,
                         const std::string& path) override {
    // fchown leaves an id of -1 as it is, so one call serves for user, group or both; with both at
    // -1 it is skipped.
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
        ::fchown(fd, uid, gid) != 0) {
      return errors::Fail(Failed("set owner of", path, errno));
    }
    // The mode comes after the owner, since changing the owner can clear the set-user-ID and
    // set-group-ID bits.
    if (::fchmod(fd, mode) != 0) return errors::Fail(Failed("set mode of", path, errno));
    return {};
  }

  errors::Status Sync(int fd, const std::string& path) override {
    if (::fsync(fd) != 0) return errors::Fail(Failed("sync", path, errno));
    return {};
  }

  errors::Status Close(int fd, const std::string& path) override {
    if (::close(fd) != 0) return errors::Fail(Failed("close", path, errno));
    return {};
  }

  errors::Status Rename(const std::string& from, const std::string& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      // Both names go in the path's place: "rename /a/b.tmp-1-2 /a/b: ...".
      return errors::Fail(Failed("rename", from + " " + to, errno));
    }
    return {};
  }

  errors::Status SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errors::Fail(Failed("open directory", dir, errno));
    const int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // Some file systems cannot sync a directory; their renames are then as
    // durable as they get.
    if (rc != 0 && err != EINVAL) return errors::Fail(Failed("sync directory", dir, err));
    return {};
  }

  errors::Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return errors::Fail(Failed("remove", path, errno));
    return {};
  }
};

}  // namespace

Disk& SystemDisk() {
  // Built on the first call, which C++ makes safe when several threads arrive together.
  static System disk;
  return disk;
}

}  // namespace korvantile::file
