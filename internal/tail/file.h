// File follows one log file by its path: each Poll reads what was appended
// since the last call and hands every complete new line to a callback.
//
// It follows regular files only, and never blocks: the path is checked
// before it is opened and the file opened without waiting, so a named pipe,
// socket, device or directory at the path is refused with a kInvalid error
// naming it ("tail <path>: a named pipe, not a regular file — not read"),
// checked again at every call, and followed once a regular file is there.
//
// It survives a path that does not exist yet (the file is read from its
// first byte once it appears), and a file whose bytes before the offset are
// no longer the ones read: shortened below the offset, or emptied and
// written again past it (logrotate's copytruncate followed by a burst), or
// rewritten in place. The follower keeps a fingerprint of the file's first
// kFingerprint bytes and of the kFingerprint bytes just before its offset,
// checks both at every read, and reads the file again from its first byte
// when either differs (a held half line is dropped). A refill that repeats
// the old bytes exactly at both places cannot be told from the old file.
//
// Rotation (a new device and inode at the path): the rest of the old file
// is read, then the new file from its start within the same call. The old
// file stays open and is read at every call until it has given nothing for
// kRotationGraceNanos, so a line its writer appends before reopening its
// log is not lost; its unterminated last line is delivered once, when it is
// closed. While it is open the idle back-off is not applied. A path that
// vanishes without a replacement is no rotation: the open file is kept and
// read as it grows.
//
// Bounds: one call reads at most kMaxBytesPerCall of a file and stops taking
// more reads once kMaxLinesPerCall lines were delivered (the count is checked
// before each read of the buffer, so one read's lines may pass it); a rotation
// gives the new file a fresh allowance. A line longer than the line limit is
// delivered cut to the limit with `truncated` set. A complete line inside the
// read buffer reaches the callback without a copy; only a line split across
// reads is gathered in the pending buffer.
//
// Memory: a follower costs what it reads. The read buffer is made when the
// file has bytes to read, sized to them (up to kChunkSize), and kept while
// lines keep coming; a Poll that delivered nothing (the follower goes quiet)
// releases it, and the pending buffer's room when no half line is held.
//
// Back-off: with an idle interval above zero, a Poll that delivered nothing
// makes the Polls within the interval return at once; PollNow reads anyway,
// and Wake (a watcher's news that the file changed) ends the back-off.
//
// A watched File (its directory watched by the Watcher in its options)
// that was read to its end and had no news since costs nothing: its
// directory tells of every truncation, rotation or file made at a missing
// path, and the watch on its open file of every write, through whatever name
// (File::Wake). It looks at everything when woken, and, unless the Watcher
// tells it every change (News::kAll: a local file system, whose directories
// the Watcher checks), at the latest every kWatchedCheckNanos, for changes
// inotify does not report (a network file system). Where its news is not
// all, or its open file could not be watched (inotify's watches all taken),
// it compares its open file's size with what it read every
// kGrowthCheckNanos (one fstat), so that growth no watch tells is read
// within seconds. A File whose last read failed, or whose open file's path
// is gone, looks at everything at every read.
//
// A File made with Claims in its options reads no file another File of
// those Claims reads (a second name of it: a link, a hard link, another
// pattern): it waits until that File lets the file go, then reads it from
// where it stands; HeldBy names the File that reads it meanwhile.
//
// A File made with a Schedule in its options keeps its place there at the
// time it is next due (NextDue), so that its owner polls it only then.
//
// Errors of status, open, seek, read and close are returned with the path;
// the File keeps its state and the next call retries. Not safe for concurrent
// use; the callback runs on the caller's thread before Poll returns.
#pragma once

#include <array>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/tail/claims.h"
#include "internal/tail/position.h"
#include "internal/tail/schedule.h"
#include "internal/tail/tail_line.h"
#include "internal/tail/watcher.h"

namespace korvantile::tail {

// What a line limit of zero or less stands for: 256 KiB.
inline constexpr int64_t kDefaultMaxLine = 262144;
// The read buffer: large enough that a read costs little per line.
inline constexpr size_t kChunkSize = 65536;
// How much one call reads of one file, and after how many lines it stops,
// so that a large backlog cannot hold the caller's loop for long.
inline constexpr int64_t kMaxBytesPerCall = 16 * 1024 * 1024;
inline constexpr int kMaxLinesPerCall = 50000;
// The bytes kept of the file's start and of the bytes before the offset: a
// few log lines, so that a refilled file differs from the old one in them.
inline constexpr size_t kFingerprint = 256;
// How long a rotated-away file must stay quiet before it is closed: the
// time a service takes between logrotate's rename and reopening its log.
inline constexpr int64_t kRotationGraceNanos = 5'000'000'000;
// The smallest read buffer made: a few lines, so that a trickle of short
// lines does not make a buffer at each size.
inline constexpr size_t kMinChunkSize = 4096;
// How long a watched File goes without looking at its path and the bytes of
// its fingerprints when its directory says nothing.
inline constexpr int64_t kWatchedCheckNanos = 30'000'000'000;
// How long a watched File read to its end goes without comparing its open
// file's size with its offset, where no watch tells of every write to it (a
// network file system, or its open file not watched): one fstat every two
// seconds, the agent's idle interval, reads what no watch told as soon as
// the back-off would.
inline constexpr int64_t kGrowthCheckNanos = 2'000'000'000;
// The first whole looks of the Files of one schedule are spread over
// kWatchedCheckNanos in this many steps, by the order they joined, so that
// thousands of quiet files opened together are not all looked at in one
// pass every kWatchedCheckNanos.
inline constexpr int64_t kLookSteps = 64;

using LineFn = std::function<void(const TailLine&)>;

// Whether err says that no descriptor was left to open the file (the
// process's open-file limit or the system's): a shortage of the moment, not
// a fault of the file. A Poll that failed for it backs off as a quiet one
// does, so that many such files do not retry at every call.
bool OutOfDescriptors(const errors::Error& err);

struct FileOptions {
  bool from_start = false;              // read from the first byte instead of the end
  std::optional<Position> resume;       // resume here when it still fits the file
  int64_t max_line = 0;                 // zero or less: kDefaultMaxLine
  int64_t idle_every_nanos = 0;         // zero or less: no back-off
  const clock::Clock* clock = nullptr;  // monotonic time for the back-off; null: the system clock
  Watcher* watcher = nullptr;           // wakes the File when its file changes; must outlive it
  Schedule* schedule = nullptr;         // holds the File at its next due time; must outlive it
  Claims* claims = nullptr;             // one File of these per file on disk; must outlive it
};

class File {
 public:
  File(std::string input, std::string path, FileOptions options);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Reads what is due, honouring the idle back-off.
  errors::Status Poll(const LineFn& fn);
  // Reads now; clears the back-off when lines came, never sets it.
  errors::Status PollNow(const LineFn& fn);
  // Ends the back-off: the next Poll reads, and looks at everything.
  void Wake() {
    idle_until_ = 0;
    woken_ = true;
    if (schedule_ != nullptr) schedule_->Move(&due_, 0);
  }
  // The Watcher's news that it no longer watches the file's directory: every
  // read looks at everything until an open watches it again.
  void Unwatch() {
    news_ = News::kNone;
    Wake();
  }
  // The Watcher's news that it no longer watches the open file: its size is
  // looked at now and then.
  void OpenUnwatched() {
    open_watched_ = false;
    Wake();
  }
  // The monotonic time from which a Poll may do more than return at once;
  // 0 when it reads at the next call. A watched File read to its end, with
  // no news, waits for its next look at its open file's size or its next
  // whole look; one told every change, with no file open, for news (the
  // largest time).
  int64_t NextDue() const;
  // The identity of the open file and the offset read to.
  Position position() const { return Position{cur_.ident, cur_.offset}; }
  // Bytes the open file held beyond the offset when last looked at.
  int64_t Unread() const { return std::max<int64_t>(0, seen_size_ - cur_.offset); }
  // Closes the open files, if any; the position stays. A later Poll reopens
  // the path from offset 0.
  errors::Status Close();

  const std::string& input() const { return input_; }
  const std::string& path() const { return path_; }
  // The path of the File of the same Claims that reads the file at this
  // one's path, while this one waits for it; null otherwise.
  const std::string* HeldBy() const { return held_by_.empty() ? nullptr : &held_by_; }

 private:
  // One open file: what was read of it and the line it holds unfinished.
  struct Open {
    int fd = -1;
    Identity ident;
    int64_t offset = 0;
    std::string partial;
    bool overflow = false;
  };
  // A fingerprint: up to kFingerprint bytes and how many are held.
  struct Print {
    std::array<char, kFingerprint> bytes{};
    size_t size = 0;
  };

  // Reads until a bound is met or the file is read to its end; *lines counts
  // the lines delivered.
  errors::Status Read(const LineFn& fn, int* lines);
  errors::Status ReadDue(const LineFn& fn, int* lines);
  // Whether this read may stop at the open file's status (watched, no news,
  // looked at everything recently); a read that may not notes the time.
  bool MayTrustStatus(int64_t now);
  // Whether the open file of a File that may trust its status still has the
  // size it was read to: one fstat once kGrowthCheckNanos passed since the
  // last look at its size, else yes. An fstat that fails says no.
  bool KeptSize(int64_t now);
  // When the open file's size is next looked at: never while watches tell
  // of every change to it.
  int64_t NextSizeLook() const {
    return cur_.fd < 0 || (open_watched_ && news_ == News::kAll)
               ? std::numeric_limits<int64_t>::max()
               : sized_ + kGrowthCheckNanos;
  }
  // Frees the buffers of a quiet follower.
  void Release();
  // Moves the File's place in its schedule to NextDue.
  void Reschedule() {
    if (schedule_ != nullptr) schedule_->Move(&due_, NextDue());
  }
  // Reads what the rotated-away file gained; closes it once quiet.
  errors::Status ReadOld(const LineFn& fn, int* lines);
  // Opens the path; *missing is set when it opened nothing: it does not
  // exist, or another File of the claims reads its file.
  errors::Status OpenPath(bool* missing);
  // Whether another File of the claims reads the file of ident; then this
  // one waits for it.
  bool HeldElsewhere(const Identity& ident);
  // Whether the bytes at the fingerprints' places are still the ones read.
  bool SameBytes();
  // Takes both fingerprints from the file as it stands.
  void TakePrints();
  // Reads the current file again from its first byte.
  errors::Status Restart();
  // Moves the current file to the old one's place after a rotation.
  void Rotate(const LineFn& fn, int* lines);
  // Delivers the old file's unfinished line and closes it.
  void FinishOld(const LineFn& fn, int* lines);
  // Makes the read buffer hold at least bytes, up to kChunkSize.
  void Reserve(int64_t bytes);
  errors::Status DrainTo(Open& f, int64_t limit, const LineFn& fn, int* lines);
  void Consume(Open& f, std::string_view piece, const LineFn& fn, int* lines);
  // Adds what was read at the current file's offset to the fingerprints.
  void Remember(int64_t at, std::string_view piece);
  // Adds up to the free room of the pending line; the rest sets overflow.
  void Hold(Open& f, std::string_view bytes);
  void Deliver(const Open& f, std::string_view text, bool truncated, const LineFn& fn,
               int* lines);
  errors::Status CloseFd(Open& f);

  // What a Poll in back-off reads comes first, so that passing over many
  // quiet Files touches one cache line of each.
  const int64_t idle_every_;
  const clock::Clock& clock_;
  int64_t idle_until_ = 0;  // monotonic nanos; 0 when not backing off
  Open old_;                // the rotated-away file while its grace lasts
  Open cur_;
  const std::string input_;
  const std::string path_;
  const size_t max_line_;
  Watcher* const watcher_;
  Schedule* const schedule_;
  Claims* const claims_;
  Schedule::Entry due_;  // the File's place in schedule_

  int64_t old_quiet_since_ = 0;  // monotonic nanos of the old file's last growth
  Print head_;                // the current file's first bytes
  Print before_;              // the bytes just before the current offset
  int64_t seen_size_ = -1;    // the current file's size at the last read; -1 before it
  bool at_end_ = false;
  std::optional<Position> resume_;
  News news_ = News::kNone;  // what the Watcher tells of the path
  bool woken_ = false;      // news came since the last read
  int64_t checked_ = -1;    // monotonic nanos of the last full look; -1 before it
  int64_t first_look_early_ = 0;  // how much sooner than kWatchedCheckNanos the second look comes
  int64_t sized_ = 0;  // monotonic nanos of the last look at the open file's size
  int64_t first_size_late_ = 0;  // how much later than kGrowthCheckNanos the first size look comes
  std::unique_ptr<char[]> chunk_;  // the read buffer; null while quiet
  size_t chunk_size_ = 0;
  bool open_watched_ = false;  // the Watcher tells of every write to cur_'s file
  Identity waited_;            // the file at the path that another File read
  std::string held_by_;        // that File's path while this one waits
};

}  // namespace korvantile::tail
