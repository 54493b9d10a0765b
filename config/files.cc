/*
 * Reads whole regular files up to a size limit, and supplies the two steps for replacing one:
 * WriteSyncClose on an open descriptor, then RenameOver. The order matters, since the new bytes
 * must be on disk before the rename puts them under the final name.
 */
#include "config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvantile::config {

namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

errors::Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer. The type is checked on the
  // open descriptor, so the file checked is the file read.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return errors::Fail(errors::Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return errors::Fail(errors::Error::FromErrno("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return errors::Fail("read " + path + ": not a regular file", errors::Code::kIO);
  }
  if (static_cast<size_t>(st.st_size) > kMaxFileBytes) {
    return errors::Fail("read " + path + ": larger than 64 MiB", errors::Code::kInvalid);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::Error::FromErrno("read " + path, errno));
    if (n == 0) break;
    // Checked again because a file can grow after fstat reported its size.
    if (out.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      return errors::Fail("read " + path + ": larger than 64 MiB", errors::Code::kInvalid);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

errors::Status WriteSyncClose(int fd, std::string_view data, const std::string& path) {
  const auto fail = [&](std::string_view what) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return errors::Fail(errors::Error::FromErrno(std::string(what) + " " + path, err));
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // A write may take fewer bytes than offered; the loop sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) return errors::Fail(errors::Error::FromErrno("close " + path, errno));
  return {};
}

errors::Status RenameOver(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return errors::Fail(errors::Error::FromErrno("rename " + from + " " + to, errno));
  }
  return {};
}

}  // namespace korvantile::config
