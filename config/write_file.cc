/*
 * Writes a buffer through a descriptor the caller has opened, forces it to the disk and, as a
 * separate step, renames one path over another.
 */
#include "config/write_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvantile::config {

errors::Status WriteSyncClose(int fd, std::string_view data, const std::string& path) {
  const auto fail = [&](std::string_view what) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return errors::Fail(errors::Error::FromErrno(std::string(what) + " " + path, err));
  };
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte went out, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail("write");
    }
    // A short write is no failure; the loop goes on with what is left.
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
