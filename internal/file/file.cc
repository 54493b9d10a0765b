/*
 * Reads files with a size limit, replaces them atomically, appends to them, makes directory paths
 * and lists names. Both ways of replacing go through Replace: a temporary beside the target gets
 * its mode, content and sync, is closed, and is renamed over the target, so readers see the old
 * file or the new one, whole. The two differ only in the BodyWriter that fills the temporary.
 * Replacing goes through a Disk, which lets a caller of WriteFileAtomic pass its own; reading,
 * listing and making directories call the system directly.
 */
#include "internal/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "internal/file/owned.h"
#include "internal/file/path.h"

namespace korvantile::file {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    // A failed open leaves -1 here, and there is nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

// Whole mebibytes are shortened, other sizes stay exact: 2097152 gives "2 MiB", 1048577 gives
// "1048577 bytes".
std::string SizeText(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

errors::Error TooLarge(const std::string& path, size_t max_bytes) {
  return errors::Error("read " + path + ": larger than " + SizeText(max_bytes),
                       errors::Code::kInvalid);
}

// Writes all of data, retrying short writes and interrupted calls.
errors::Status WriteAll(Disk& disk, int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    errors::Result<size_t> n = disk.Write(fd, data, path);
    if (!n) {
      if (n.error().Errno() == EINTR) continue;
      return errors::Fail(n.error());
    }
    // A write that takes nothing and reports no error would loop for ever, so it counts as an I/O
    // error.
    if (*n == 0) return errors::Fail(errors::Error::FromErrno("write " + path, EIO));
    // The min keeps remove_prefix within the view, whatever count a Disk reports.
    data.remove_prefix(std::min(*n, data.size()));
  }
  return {};
}

// A name beside path that no other writer, in this process or another, is
// using: path.tmp-<pid>-<count>.
std::string TemporaryName(const std::string& path) {
  // The counter is atomic and separates threads, the pid separates processes. Staying in the
  // target's directory keeps the later rename within one file system.
  static std::atomic<unsigned long> count{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// How many fresh names to try when one is taken (a stale temporary of an
// earlier process with the same pid).
constexpr int kNameTries = 8;

errors::Result<std::pair<std::string, int>> CreateTemporary(Disk& disk, const std::string& path) {
  for (int i = 0;; ++i) {
    std::string tmp = TemporaryName(path);
    // Owner-only at first: the content may be a secret, and the asked mode
    // is set before any byte goes in.
    errors::Result<int> fd = disk.Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return std::pair{std::move(tmp), *fd};
    // Only a taken name is worth another try; the eighth such failure, at i = 7, is returned like
    // any other error.
    if (fd.error().Errno() != EEXIST || i + 1 == kNameTries) return errors::Fail(fd.error());
  }
}

// Writes the content of a temporary file through write(fd, tmp).
using BodyWriter = std::function<errors::Status(int, const std::string&)>;

errors::Status WriteTemporary(Disk& disk, int fd, const std::string& tmp,
                              const WriteOptions& options, const BodyWriter& write) {
  if (auto st = disk.SetMode(fd, options.mode, options.uid, options.gid, tmp); !st) return st;
  if (auto st = write(fd, tmp); !st) return st;
  // The data must reach the disk before the rename, or a crash could leave the new name on a file
  // without its content.
  return disk.Sync(fd, tmp);
}

errors::Status Replace(Disk& disk, const std::string& path, const WriteOptions& options,
                       const BodyWriter& write) {
  const std::string prefix = "replace " + path;
  auto created = CreateTemporary(disk, path);
  if (!created) return errors::FailWrap(created.error(), prefix);
  const auto& [tmp, fd] = *created;
  errors::Status written = WriteTemporary(disk, fd, tmp, options, write);
  // Close runs even after a failed write, so the descriptor does not leak; its own error counts
  // only when nothing failed earlier.
  errors::Status closed = disk.Close(fd, tmp);
  if (written && !closed) written = closed;
  if (written) written = disk.Rename(tmp, path);
  // Up to the rename the target is untouched, so removing the temporary undoes everything. A
  // failed removal is ignored in favour of the first error.
  if (!written) {
    (void)disk.Remove(tmp);
    return errors::FailWrap(written.error(), prefix);
  }
  // Makes the rename itself durable. An error here is returned although path already holds the new
  // content.
  if (auto st = disk.SyncDir(DirName(path)); !st) return errors::FailWrap(st.error(), prefix);
  return {};
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer would otherwise wait for one.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return errors::Fail(errors::Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return errors::Fail(errors::Error::FromErrno("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail("read " + path + ": not a regular file", errors::Code::kIO);
  }
  // A file of exactly max_bytes is accepted. This check refuses a large file before reading; the
  // one in the loop holds when the size grows or was reported too small.
  if (static_cast<size_t>(st.st_size) > max_bytes) return errors::Fail(TooLarge(path, max_bytes));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::Error::FromErrno("read " + path, errno));
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      return errors::Fail(TooLarge(path, max_bytes));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Gives the options that let a rewrite keep a file's mode and owner. stat follows a link, so they
// are the target's; the mask drops the file type, turning 0100644 into 0644.
errors::Result<WriteOptions> OptionsOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  }
  return WriteOptions{
      .mode = static_cast<mode_t>(st.st_mode & 07777), .uid = st.st_uid, .gid = st.st_gid};
}

errors::Status WriteFileAtomic(const std::string& path, std::string_view data,
                               const WriteOptions& options) {
  return WriteFileAtomic(SystemDisk(), path, data, options);
}

errors::Status WriteFileAtomic(Disk& disk, const std::string& path, std::string_view data,
                               const WriteOptions& options) {
  return Replace(disk, path, options,
                 [&](int fd, const std::string& tmp) { return WriteAll(disk, fd, data, tmp); });
}

// Streams content that fill hands over piece by piece. The sink refers to locals of this call, so
// fill must not keep it for later. An error from fill drops the temporary and leaves path as it
// was.
errors::Status WriteFileAtomicFrom(const std::string& path,
                                   const std::function<errors::Status(const Sink&)>& fill,
                                   const WriteOptions& options) {
  Disk& disk = SystemDisk();
  return Replace(disk, path, options, [&](int fd, const std::string& tmp) -> errors::Status {
    std::string buf;
    buf.reserve(kStreamBuffer);
    const Sink sink = [&](std::string_view piece) -> errors::Status {
      // Flushing before the buffer would overflow keeps the pieces in order and the buffer within
      // its reserved size.
      if (buf.size() + piece.size() > kStreamBuffer) {
        if (auto st = WriteAll(disk, fd, buf, tmp); !st) return st;
        buf.clear();
      }
      // A piece this large skips the copy. The buffer is empty by now: it either was already, or
      // the sum above exceeded the limit and it was flushed.
      if (piece.size() >= kStreamBuffer) return WriteAll(disk, fd, piece, tmp);
      buf.append(piece);
      return {};
    };
    if (auto st = fill(sink); !st) return st;
    // Writes what is still buffered, which the sink itself leaves behind.
    return WriteAll(disk, fd, buf, tmp);
  });
}

// Makes each missing directory from the top down: "/a/b" tries "/a", then "/a/b". Directories that
// exist keep their mode. On a failure, those already made stay.
errors::Status MakeDirs(const std::string& dir, mode_t mode) {
  for (size_t at = 0; at <= dir.size();) {
    size_t next = dir.find('/', at);
    if (next == std::string::npos) next = dir.size();
    const std::string partial = dir.substr(0, next);
    at = next + 1;
    // The part before a leading slash is empty and names nothing to make.
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) == 0) {
      // The umask does not narrow what the caller asked for. The mode is
      // set on the directory just made, never through a link put in its
      // place meanwhile.
      Fd made{::open(partial.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (made.fd < 0 || ::fchmod(made.fd, mode) != 0) {
        return errors::Fail(errors::Error::FromErrno("chmod " + partial, errno));
      }
    } else if (errno != EEXIST) {
      return errors::Fail(errors::Error::FromErrno("mkdir " + partial, errno));
    }
  }
  struct stat st {};
  // EEXIST above also covers a plain file at dir, so the end result is checked here. A link to a
  // directory passes, and an empty dir fails.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return errors::Fail("mkdir " + dir + ": not a directory");
  }
  return {};
}

// Adds data to the end, creating the file when missing. Unlike a replacement it is not undone:
// after a failure, part of the data may remain in the file.
errors::Status Append(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  Disk& disk = SystemDisk();
  const std::string prefix = "append to " + path;
  auto fd = OpenOwned(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  if (!fd) return errors::FailWrap(fd.error(), prefix);
  errors::Status st = WriteAll(disk, *fd, data, path);
  if (st && sync) st = disk.Sync(*fd, path);
  // The descriptor is closed on success and failure alike; the earliest error is the one reported.
  errors::Status closed = disk.Close(*fd, path);
  if (st && !closed) st = closed;
  if (!st) return errors::FailWrap(st.error(), prefix);
  return {};
}

errors::Result<std::vector<std::string>> ListNames(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) {
    // A missing directory counts as one without entries; other failures, such as lacking
    // permission, are reported.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<std::string>{};
    return errors::Fail(errors::Error::FromErrno("open directory " + dir, errno));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart after the loop.
    errno = 0;
    const dirent* e = readdir(d.get());
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) return errors::Fail(errors::Error::FromErrno("read directory " + dir, errno));
  // readdir gives no fixed order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvantile::file
