/*
 * Keeps a log-style file open for appending and tells which file a path or an open descriptor
 * stands for. Open records the device and inode of the descriptor; an owner can compare them with
 * IdentityOf(path) to notice a rotation, or ask NameOfOpen where the open file went. The
 * descriptor has one owner at a time: moves hand it over, and Close or the destructor gives it up.
 */
#include "internal/file/appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/file/owned.h"

namespace korvantile::file {

errors::Result<Identity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errors::Fail(errors::Error::FromErrno("stat " + path, errno));
  }
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string NameOfOpen(const Identity& id) {
  constexpr std::string_view kFds = "/proc/self/fd";
  constexpr std::string_view kGone = " (deleted)";
  std::error_code ec;
  // If the directory cannot be opened, the iterator is at its end at once and the result is "".
  for (const auto& entry : std::filesystem::directory_iterator(std::string(kFds), ec)) {
    struct stat st {};
    const std::string fd = entry.path().string();
    // stat follows the descriptor's link to the open file itself, even when its name is gone.
    if (::stat(fd.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != id.dev ||
        static_cast<uint64_t>(st.st_ino) != id.ino) {
      continue;
    }
    std::string name = std::filesystem::read_symlink(entry.path(), ec).string();
    // The kernel marks a removed name in the link text; the link count is a second sign.
    if (ec || name.ends_with(kGone) || st.st_nlink == 0) return "";
    return name;
  }
  return "";
}

Appender::~Appender() { (void)Close(); }

Appender::Appender(Appender&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      identity_(other.identity_) {}

Appender& Appender::operator=(Appender&& other) noexcept {
  if (this != &other) {
    (void)Close();
    // Leaving -1 behind keeps the destructor of the moved-from object from closing the descriptor.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    identity_ = other.identity_;
  }
  return *this;
}

errors::Result<Appender> Appender::Open(const std::string& path, mode_t mode) {
  auto fd = OpenOwned(path, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (!fd) return errors::Fail(std::move(fd.error()));
  Appender a;
  a.fd_ = *fd;
  a.path_ = path;
  struct stat st {};
  if (::fstat(*fd, &st) == 0) {
    a.identity_ = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  return a;
}

errors::Status Appender::Write(std::string_view data) {
  if (fd_ < 0) return errors::Fail("write " + path_ + ": file is not open");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::Error::FromErrno("write " + path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Status Appender::Close() {
  if (fd_ < 0) return {};
  // fd_ is cleared before close, so a later Close or the destructor does nothing, and a number the
  // system may have reused is not closed again.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return errors::Fail(errors::Error::FromErrno("close " + path_, errno));
  return {};
}

}  // namespace korvantile::file
