#include "internal/tail/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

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

// What a file that is not a regular one is, in words.
std::string_view KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  return "not a file";
}

std::unexpected<errors::Error> NotRegular(const std::string& path, mode_t mode) {
  std::string what = "tail " + path + ": ";
  what += KindOf(mode);
  what += ", not a regular file — not read";
  return errors::Fail(what, errors::Code::kInvalid);
}

// Reads exactly size bytes at offset; false on a short read or an error.
bool ReadAt(int fd, char* out, size_t size, int64_t offset) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, out + got, size - got, static_cast<off_t>(offset) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool OutOfDescriptors(const errors::Error& err) {
  const int e = err.Errno();
  return e == EMFILE || e == ENFILE;
}

File::File(std::string input, std::string path, FileOptions options)
    : idle_every_(options.idle_every_nanos),
      clock_(options.clock != nullptr ? *options.clock : clock::SystemClock()),
      input_(std::move(input)),
      path_(std::move(path)),
      max_line_(static_cast<size_t>(options.max_line > 0 ? options.max_line : kDefaultMaxLine)),
      watcher_(options.watcher),
      schedule_(options.schedule),
      claims_(options.claims),
      at_end_(!options.from_start && !options.resume.has_value()),
      resume_(options.resume) {
  if (schedule_ != nullptr) {
    due_ = schedule_->Join(this);
    // Within what the back-off leaves of the period, or the first looks
    // after it bunch up again.
    const int64_t room =
        std::max<int64_t>(0, kWatchedCheckNanos - std::max<int64_t>(idle_every_, 0));
    first_look_early_ = static_cast<int64_t>(due_.order % kLookSteps) * (room / kLookSteps);
    // The looks at the sizes of files opened together are spread the same
    // way, by delaying the first: they all come out of their back-off at
    // once, and each keeps its place in the period after it.
    first_size_late_ =
        static_cast<int64_t>(due_.order % kLookSteps) * (kGrowthCheckNanos / kLookSteps);
  }
  // Watched from the start, so that a file made later at the path is seen.
  if (watcher_ != nullptr) news_ = watcher_->Add(this, path_);
}

File::~File() {
  if (watcher_ != nullptr) watcher_->Remove(this);
  if (schedule_ != nullptr) schedule_->Leave(due_);
  (void)CloseFd(old_);
  (void)CloseFd(cur_);
  if (claims_ != nullptr) claims_->Forget(this);
}

errors::Status File::Poll(const LineFn& fn) {
  int lines = 0;
  if (idle_every_ <= 0) return Read(fn, &lines);
  if (idle_until_ != 0 && old_.fd < 0 && clock_.MonotonicNanos() < idle_until_) return {};
  errors::Status st = Read(fn, &lines);
  if (lines > 0 || (!st && !OutOfDescriptors(st.error()))) {
    idle_until_ = 0;
  } else {
    idle_until_ = clock_.MonotonicNanos() + idle_every_;
    Release();
  }
  Reschedule();
  return st;
}

int64_t File::NextDue() const {
  if (idle_every_ <= 0 || idle_until_ == 0 || old_.fd >= 0) return 0;
  // What MayTrustStatus lets a read stop at, up to the next whole look.
  const bool read_out = cur_.fd < 0 || cur_.offset >= seen_size_;
  if (news_ != News::kNone && !woken_ && checked_ >= 0 && read_out) {
    if (news_ == News::kAll) return std::max(idle_until_, NextSizeLook());
    return std::max(idle_until_, std::min(NextSizeLook(), checked_ + kWatchedCheckNanos));
  }
  return idle_until_;
}

void File::Release() {
  chunk_.reset();
  chunk_size_ = 0;
  for (Open* f : {&cur_, &old_}) {
    if (f->partial.empty()) std::string().swap(f->partial);
  }
}

errors::Status File::PollNow(const LineFn& fn) {
  int lines = 0;
  errors::Status st = Read(fn, &lines);
  if (lines > 0 || !st) idle_until_ = 0;
  Reschedule();
  return st;
}

errors::Status File::Close() {
  seen_size_ = -1;
  if (watcher_ != nullptr) watcher_->UnwatchOpen(this);
  open_watched_ = false;
  errors::Status old = CloseFd(old_);
  errors::Status cur = CloseFd(cur_);
  return !old ? old : cur;
}

errors::Status File::CloseFd(Open& f) {
  if (f.fd < 0) return {};
  const int fd = f.fd;
  f.fd = -1;
  if (claims_ != nullptr) claims_->Drop(f.ident, this);
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(OsError("close", path_, errno));
  return {};
}

bool File::MayTrustStatus(int64_t now) {
  const bool woken = std::exchange(woken_, false);
  if (news_ != News::kNone && !woken && checked_ >= 0 &&
      (news_ == News::kAll || now - checked_ < kWatchedCheckNanos)) {
    return true;
  }
  checked_ = std::max<int64_t>(0, now - std::exchange(first_look_early_, 0));
  return false;
}

bool File::KeptSize(int64_t now) {
  if (now < NextSizeLook()) return true;
  sized_ = now;
  struct stat st {};
  return ::fstat(cur_.fd, &st) == 0 && st.st_size == seen_size_;
}

errors::Status File::Read(const LineFn& fn, int* lines) {
  errors::Status st = ReadDue(fn, lines);
  // A read that failed is looked at whole the next time.
  if (!st) checked_ = -1;
  return st;
}

errors::Status File::ReadDue(const LineFn& fn, int* lines) {
  if (old_.fd >= 0) {
    if (auto st = ReadOld(fn, lines); !st) return st;
  }
  const int64_t now = clock_.MonotonicNanos();
  bool trust = MayTrustStatus(now);
  for (;;) {
    if (cur_.fd < 0) {
      // A watched missing path: its directory tells when a file comes.
      if (trust) return {};
      bool missing = false;
      if (auto st = OpenPath(&missing); !st) return st;
      if (missing) return {};
    }
    // Read to where it was seen to end, and no news: its directory tells of
    // any write made through its name, and a look at the open file's size
    // now and then finds the others.
    if (trust && cur_.offset >= seen_size_ && KeptSize(now)) return {};
    struct stat st {};
    // A file read to its end: the path's status, when it names the open
    // file, gives its size and says that it was not rotated, in one call.
    const bool looked = cur_.offset >= seen_size_ && ::stat(path_.c_str(), &st) == 0 &&
                        IdentityOf(st) == cur_.ident;
    if (!looked && ::fstat(cur_.fd, &st) != 0) {
      return std::unexpected(OsError("stat", path_, errno));
    }
    seen_size_ = st.st_size;
    sized_ = now + std::exchange(first_size_late_, 0);
    const int64_t from = cur_.offset;
    bool restarted = false;
    if (st.st_size < cur_.offset || !SameBytes()) {
      // Shortened, or emptied and written again: read from the first byte.
      if (auto r = Restart(); !r) return r;
      restarted = true;
    }
    int64_t limit = cur_.offset + kMaxBytesPerCall;
    const bool cut = st.st_size > limit;
    if (!cut) limit = st.st_size;
    int step_lines = 0;
    errors::Status drained = DrainTo(cur_, limit, fn, &step_lines);
    *lines += step_lines;
    if (!drained) return drained;
    if (step_lines >= kMaxLinesPerCall || cut) return {};
    if (looked && !restarted && cur_.offset == from) return {};

    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) {
      // Gone while open: the open file may hold its directory up, so that
      // the directory's removal is not told; looked at whole every time.
      if (errno == ENOENT || errno == ENOTDIR) {
        checked_ = -1;
        return {};
      }
      return std::unexpected(OsError("stat", path_, errno));
    }
    if (IdentityOf(now) == cur_.ident) return {};
    Rotate(fn, lines);
    trust = false;
  }
}

errors::Status File::ReadOld(const LineFn& fn, int* lines) {
  struct stat st {};
  if (::fstat(old_.fd, &st) != 0) {
    const int err = errno;
    FinishOld(fn, lines);
    return std::unexpected(OsError("stat", path_, err));
  }
  const int64_t before = old_.offset;
  if (st.st_size > old_.offset) {
    const int64_t limit = std::min<int64_t>(st.st_size, old_.offset + kMaxBytesPerCall);
    if (auto r = DrainTo(old_, limit, fn, lines); !r) {
      FinishOld(fn, lines);
      return r;
    }
  }
  const int64_t now = clock_.MonotonicNanos();
  if (old_.offset != before) {
    old_quiet_since_ = now;
  } else if (now - old_quiet_since_ >= kRotationGraceNanos) {
    FinishOld(fn, lines);
  }
  return {};
}

void File::Rotate(const LineFn& fn, int* lines) {
  // The old file has been read to its end; its writer may still append to
  // it for a while, so it is kept open beside the new one.
  if (old_.fd >= 0) FinishOld(fn, lines);
  std::swap(old_, cur_);
  // The old file is read at every call while it is open: no watch needed.
  if (watcher_ != nullptr) watcher_->UnwatchOpen(this);
  open_watched_ = false;
  old_quiet_since_ = clock_.MonotonicNanos();
  cur_.ident = Identity{};
  cur_.offset = 0;
  cur_.partial.clear();
  cur_.overflow = false;
  seen_size_ = -1;
  head_.size = 0;
  before_.size = 0;
}

void File::FinishOld(const LineFn& fn, int* lines) {
  if (!old_.partial.empty() || old_.overflow) {
    Deliver(old_, old_.partial, old_.overflow, fn, lines);
  }
  old_.partial.clear();
  old_.overflow = false;
  (void)CloseFd(old_);
}

errors::Status File::OpenPath(bool* missing) {
  struct stat pst {};
  if (::stat(path_.c_str(), &pst) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      // A file created later is read from its first byte.
      at_end_ = false;
      resume_.reset();
      held_by_.clear();
      *missing = true;
      return {};
    }
    return std::unexpected(OsError("stat", path_, errno));
  }
  // Checked before opening, so that opening has no effect on a device, and
  // again on the open file in case the path changed in between.
  if (!S_ISREG(pst.st_mode)) {
    // A file put there later is read from its first byte, as a new one.
    at_end_ = false;
    resume_.reset();
    return NotRegular(path_, pst.st_mode);
  }
  // Read by another File already: not opened at all.
  if (claims_ != nullptr) {
    const File* holder = claims_->Holder(IdentityOf(pst));
    if (holder != nullptr && holder != this && HeldElsewhere(IdentityOf(pst))) {
      *missing = true;
      return {};
    }
  }
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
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
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return NotRegular(path_, st.st_mode);
  }
  const Identity ident = IdentityOf(st);
  if (ident == Identity{}) {
    ::close(fd);
    return errors::Fail("tail " + path_ + ": cannot read file identity");
  }
  if (HeldElsewhere(ident)) {
    ::close(fd);
    *missing = true;
    return {};
  }
  int64_t start = 0;
  if (waited_ != Identity{}) {
    // The file another File read was read there up to now; another file
    // at the path is new, and read whole, as after a rotation.
    if (ident == waited_) start = st.st_size;
    waited_ = Identity{};
    resume_.reset();
    at_end_ = false;
  } else if (resume_.has_value()) {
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
    if (claims_ != nullptr) claims_->Drop(ident, this);
    ::close(fd);
    return std::unexpected(OsError("seek", path_, err));
  }
  cur_.fd = fd;
  cur_.ident = ident;
  cur_.offset = start;
  cur_.partial.clear();
  cur_.overflow = false;
  seen_size_ = -1;
  TakePrints();
  if (watcher_ != nullptr) {
    news_ = watcher_->Add(this, path_);
    open_watched_ = watcher_->WatchOpen(this, fd);
  }
  return {};
}

bool File::HeldElsewhere(const Identity& ident) {
  if (claims_ == nullptr) return false;
  const File* holder = claims_->Take(ident, this);
  if (holder == nullptr) {
    held_by_.clear();
    return false;
  }
  waited_ = ident;
  held_by_ = holder->path();
  return true;
}

void File::TakePrints() {
  head_.size = std::min<size_t>(kFingerprint, static_cast<size_t>(cur_.offset));
  before_.size = head_.size;
  if (!ReadAt(cur_.fd, head_.bytes.data(), head_.size, 0)) head_.size = 0;
  if (!ReadAt(cur_.fd, before_.bytes.data(), before_.size,
              cur_.offset - static_cast<int64_t>(before_.size))) {
    before_.size = 0;
  }
}

bool File::SameBytes() {
  std::array<char, kFingerprint> now;  // what the file holds there now
  const auto same = [&](const Print& p, int64_t at) {
    return p.size == 0 || (ReadAt(cur_.fd, now.data(), p.size, at) &&
                           std::memcmp(now.data(), p.bytes.data(), p.size) == 0);
  };
  return same(head_, 0) && same(before_, cur_.offset - static_cast<int64_t>(before_.size));
}

errors::Status File::Restart() {
  if (::lseek(cur_.fd, 0, SEEK_SET) < 0) return std::unexpected(OsError("seek", path_, errno));
  cur_.offset = 0;
  cur_.partial.clear();
  cur_.overflow = false;
  head_.size = 0;
  before_.size = 0;
  return {};
}

void File::Reserve(int64_t bytes) {
  const size_t want = std::clamp(std::bit_ceil(static_cast<size_t>(std::max<int64_t>(bytes, 1))),
                                 kMinChunkSize, kChunkSize);
  if (want <= chunk_size_) return;
  chunk_ = std::make_unique_for_overwrite<char[]>(want);
  chunk_size_ = want;
}

errors::Status File::DrainTo(Open& f, int64_t limit, const LineFn& fn, int* lines) {
  if (f.offset < limit) Reserve(limit - f.offset);
  while (f.offset < limit && *lines < kMaxLinesPerCall) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(chunk_size_), limit - f.offset));
    const ssize_t n = ::read(f.fd, chunk_.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OsError("read", path_, errno));
    }
    if (n == 0) return {};
    const std::string_view piece(chunk_.get(), static_cast<size_t>(n));
    if (&f == &cur_) Remember(f.offset, piece);
    Consume(f, piece, fn, lines);
  }
  return {};
}

void File::Remember(int64_t at, std::string_view piece) {
  if (at < static_cast<int64_t>(kFingerprint) && head_.size == static_cast<size_t>(at)) {
    const size_t n = std::min(piece.size(), kFingerprint - head_.size);
    std::memcpy(head_.bytes.data() + head_.size, piece.data(), n);
    head_.size += n;
  }
  if (piece.size() >= kFingerprint) {
    std::memcpy(before_.bytes.data(), piece.data() + piece.size() - kFingerprint, kFingerprint);
    before_.size = kFingerprint;
    return;
  }
  // Keep the newest bytes: shift out as many old ones as come in.
  const size_t keep = std::min(before_.size, kFingerprint - piece.size());
  std::memmove(before_.bytes.data(), before_.bytes.data() + before_.size - keep, keep);
  std::memcpy(before_.bytes.data() + keep, piece.data(), piece.size());
  before_.size = keep + piece.size();
}

void File::Consume(Open& f, std::string_view piece, const LineFn& fn, int* lines) {
  while (!piece.empty()) {
    const void* nl = std::memchr(piece.data(), '\n', piece.size());
    if (nl == nullptr) {
      Hold(f, piece);
      f.offset += static_cast<int64_t>(piece.size());
      return;
    }
    const size_t i = static_cast<size_t>(static_cast<const char*>(nl) - piece.data());
    f.offset += static_cast<int64_t>(i + 1);
    if (f.partial.empty() && !f.overflow) {
      // The whole line lies in the buffer: hand it out without a copy.
      Deliver(f, piece.substr(0, std::min(i, max_line_)), i > max_line_, fn, lines);
    } else {
      Hold(f, piece.substr(0, i));
      Deliver(f, f.partial, f.overflow, fn, lines);
      f.partial.clear();
      f.overflow = false;
    }
    piece.remove_prefix(i + 1);
  }
}

void File::Hold(Open& f, std::string_view bytes) {
  const size_t room = max_line_ - f.partial.size();
  if (bytes.size() > room) {
    f.overflow = true;
    bytes = bytes.substr(0, room);
  }
  f.partial.append(bytes);
}

void File::Deliver(const Open& f, std::string_view text, bool truncated, const LineFn& fn,
                   int* lines) {
  fn(TailLine{input_, Position{f.ident, f.offset}, text, truncated});
  ++*lines;
}

}  // namespace korvantile::tail
