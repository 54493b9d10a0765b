#include "internal/tail/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvantile::tail {
namespace {

Identity IdentityOf(const struct stat& st) {
  return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

errors::Error OsError(std::string_view step, const std::string& path, int err) {
  std::string what(step);
  what += ' ';
  what += path;
  return errors::Error::FromErrno(what, err);
}

}  // namespace

File::File(std::string input, std::string path, FileOptions options)
    : input_(std::move(input)),
      path_(std::move(path)),
      max_line_(static_cast<size_t>(options.max_line > 0 ? options.max_line : kDefaultMaxLine)),
      idle_every_(options.idle_every_nanos),
      clock_(options.clock != nullptr ? *options.clock : clock::SystemClock()),
      at_end_(!options.from_start && !options.resume.has_value()),
      resume_(options.resume) {
  chunk_.resize(kChunkSize);
}

File::~File() { (void)CloseFd(); }

errors::Status File::Poll(const LineFn& fn) {
  int lines = 0;
  if (idle_every_ <= 0) return Read(fn, &lines);
  if (idle_until_ != 0 && clock_.MonotonicNanos() < idle_until_) return {};
  errors::Status st = Read(fn, &lines);
  if (lines > 0 || !st) {
    idle_until_ = 0;
  } else {
    idle_until_ = clock_.MonotonicNanos() + idle_every_;
  }
  return st;
}

errors::Status File::PollNow(const LineFn& fn) {
  int lines = 0;
  errors::Status st = Read(fn, &lines);
  if (lines > 0 || !st) idle_until_ = 0;
  return st;
}

errors::Status File::Close() { return CloseFd(); }

errors::Status File::CloseFd() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(OsError("close", path_, errno));
  return {};
}

errors::Status File::Read(const LineFn& fn, int* lines) {
  for (;;) {
    if (fd_ < 0) {
      bool missing = false;
      if (auto st = Open(&missing); !st) return st;
      if (missing) return {};
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(OsError("stat", path_, errno));
    if (st.st_size < offset_) {
      if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(OsError("seek", path_, errno));
      offset_ = 0;
      partial_.clear();
      overflow_ = false;
    }
    int64_t limit = offset_ + kMaxBytesPerCall;
    const bool cut = st.st_size > limit;
    if (!cut) limit = st.st_size;
    int step_lines = 0;
    if (auto r = DrainTo(limit, fn, &step_lines); !r) {
      *lines += step_lines;
      return r;
    }
    *lines += step_lines;
    if (step_lines >= kMaxLinesPerCall || cut) return {};

    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return std::unexpected(OsError("stat", path_, errno));
    }
    if (IdentityOf(now) == ident_) return {};
    // Rotated: the old file is read to its end; its last unterminated line
    // goes out once before the new file is opened.
    if (!partial_.empty() || overflow_) {
      Deliver(partial_, overflow_, fn, lines);
      partial_.clear();
      overflow_ = false;
    }
    if (auto r = CloseFd(); !r) return r;
    ident_ = Identity{};
    offset_ = 0;
  }
}

errors::Status File::Open(bool* missing) {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      // A file created later is read from its first byte.
      at_end_ = false;
      resume_.reset();
      *missing = true;
      return {};
    }
    return std::unexpected(OsError("open", path_, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(OsError("stat", path_, err));
  }
  const Identity ident = IdentityOf(st);
  if (ident == Identity{}) {
    ::close(fd);
    return errors::Fail("tail " + path_ + ": cannot read file identity");
  }
  int64_t start = 0;
  if (resume_.has_value()) {
    if (resume_->ident == ident && resume_->offset >= 0 && resume_->offset <= st.st_size) {
      start = resume_->offset;
    }
    resume_.reset();
    at_end_ = false;
  } else if (at_end_) {
    start = st.st_size;
    at_end_ = false;
  }
  if (start > 0 && ::lseek(fd, start, SEEK_SET) < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(OsError("seek", path_, err));
  }
  fd_ = fd;
  ident_ = ident;
  offset_ = start;
  partial_.clear();
  overflow_ = false;
  return {};
}

errors::Status File::DrainTo(int64_t limit, const LineFn& fn, int* lines) {
  while (offset_ < limit && *lines < kMaxLinesPerCall) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(chunk_.size()), limit - offset_));
    const ssize_t n = ::read(fd_, chunk_.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError("read", path_, errno));
    }
    if (n == 0) return {};
    Consume(std::string_view(chunk_.data(), static_cast<size_t>(n)), fn, lines);
  }
  return {};
}

void File::Consume(std::string_view piece, const LineFn& fn, int* lines) {
  while (!piece.empty()) {
    const void* nl = std::memchr(piece.data(), '\n', piece.size());
    if (nl == nullptr) {
      Hold(piece);
      offset_ += static_cast<int64_t>(piece.size());
      return;
    }
    const size_t i = static_cast<size_t>(static_cast<const char*>(nl) - piece.data());
    offset_ += static_cast<int64_t>(i + 1);
    if (partial_.empty() && !overflow_) {
      // The whole line lies in the buffer: hand it out without a copy.
      Deliver(piece.substr(0, std::min(i, max_line_)), i > max_line_, fn, lines);
    } else {
      Hold(piece.substr(0, i));
      Deliver(partial_, overflow_, fn, lines);
      partial_.clear();
      overflow_ = false;
    }
    piece.remove_prefix(i + 1);
  }
}

void File::Hold(std::string_view bytes) {
  const size_t room = max_line_ - partial_.size();
  if (bytes.size() > room) {
    overflow_ = true;
    bytes = bytes.substr(0, room);
  }
  partial_.append(bytes);
}

void File::Deliver(std::string_view text, bool truncated, const LineFn& fn, int* lines) {
  fn(TailLine{input_, Position{ident_, offset_}, text, truncated});
  ++*lines;
}

}  // namespace korvantile::tail
