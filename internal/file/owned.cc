#include "internal/file/owned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/file/path.h"
#include "internal/file/writers.h"

namespace korvantile::file {
namespace {

errors::Error Refused(const std::string& path, std::string_view why) {
  return errors::Error("open " + path + ": " + std::string(why), errors::Code::kPermission);
}

errors::Error LinkRefused(const std::string& path) {
  return Refused(path, "a symbolic link — not followed: name the file itself");
}

// Whether the file described by st, at path, is one to write: regular and
// owned by this user, by the directory's owner, or in a directory none but
// its owner may write to.
errors::Status CheckStat(const struct stat& st, const std::string& path) {
  if (S_ISLNK(st.st_mode)) return errors::Fail(LinkRefused(path));
  if (!S_ISREG(st.st_mode)) return errors::Fail(Refused(path, "not a regular file — left alone"));
  if (st.st_uid == ::geteuid()) return {};
  struct stat dir {};
  if (::stat(DirName(path).c_str(), &dir) == 0 &&
      (st.st_uid == dir.st_uid || (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0)) {
    return {};
  }
  return errors::Fail(Refused(path, "owned by uid " + std::to_string(st.st_uid) +
                                        ", neither this user nor the directory's owner, in a "
                                        "directory others may write to — left alone"));
}

}  // namespace

errors::Status CheckDirectoryOf(const std::string& path) {
  const std::optional<Writer> w = FirstWriter(DirName(path), kServiceAccounts);
  if (!w) return {};
  return errors::Fail(
      Refused(path, w->path + " can be written by " + w->who +
                        " — nothing is written where another user can redirect it"));
}

errors::Result<int> OpenOwned(const std::string& path, int flags, mode_t mode) {
  if (auto st = CheckDirectoryOf(path); !st) return errors::Fail(std::move(st.error()));
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    // ELOOP is what O_NOFOLLOW answers for a link, ENXIO a FIFO opened for
    // writing with no reader; say what was there plainly.
    struct stat st {};
    if ((err == ELOOP || err == ENXIO) && ::lstat(path.c_str(), &st) == 0) {
      if (auto s = CheckStat(st, path); !s) return errors::Fail(std::move(s.error()));
    }
    return errors::Fail(errors::Error::FromErrno("open " + path, err));
  }
  struct stat st {};
  errors::Status checked = ::fstat(fd, &st) == 0
                               ? CheckStat(st, path)
                               : errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  if (!checked) {
    ::close(fd);
    return errors::Fail(std::move(checked.error()));
  }
  return fd;
}

errors::Status CheckOwnedPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  }
  return CheckStat(st, path);
}

errors::Status CheckTrusted(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  }
  const uid_t self = ::geteuid();
  if (st.st_uid == 0 || st.st_uid == self) return {};
  return errors::Fail(path + ": owned by uid " + std::to_string(st.st_uid) +
                          ", neither root nor this user (uid " + std::to_string(self) +
                          ") — not trusted",
                      errors::Code::kPermission);
}

errors::Status CheckTrustedTree(const std::string& dir) {
  if (auto st = CheckTrusted(dir); !st) return st;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return {};
  for (; !ec && it != end; it.increment(ec)) {
    if (auto st = CheckTrusted(it->path().string()); !st) return st;
  }
  if (ec) return errors::Fail(errors::Error("reading " + dir + ": " + ec.message()));
  return {};
}

errors::Result<std::optional<mode_t>> ClearModeBits(const std::string& path, mode_t bits) {
  // O_PATH: closing a descriptor of any other kind would drop every POSIX
  // lock this process holds on the file (SQLite's on a database it has
  // open); one opened for its path alone does not. With O_NOFOLLOW it
  // opens a link itself, which the check then refuses.
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return errors::Fail(errors::Error::FromErrno("open " + path, errno));
  }
  struct stat st {};
  std::optional<mode_t> was;
  errors::Status done = ::fstat(fd, &st) == 0
                            ? CheckStat(st, path)
                            : errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  if (done && (st.st_mode & bits) != 0) {
    was = static_cast<mode_t>(st.st_mode & 07777);
    // The file opened, named through the descriptor: never a path that may
    // name another file by now.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(self.c_str(), *was & ~bits) != 0) {
      done = errors::Fail(errors::Error::FromErrno("set mode of " + path, errno));
    }
  }
  ::close(fd);
  if (!done) return errors::Fail(std::move(done.error()));
  return was;
}

}  // namespace korvantile::file
