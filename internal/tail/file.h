// File follows one log file by its path: each Poll reads what was appended
// since the last call and hands every complete new line to a callback.
//
// It survives a path that does not exist yet (the file is read from its first
// byte once it appears), truncation in place (size below the offset read:
// reading starts again at 0, a held half line is dropped) and rotation (a new
// device and inode at the path: the rest of the old file is read, its
// unterminated last line delivered once, then the new file read from its
// start within the same call). A path that vanishes without a replacement is
// no rotation: the open file is kept and read as it grows.
//
// Bounds: one call reads at most kMaxBytesPerCall of a file and stops taking
// more reads once kMaxLinesPerCall lines were delivered (the count is checked
// before each read of the buffer, so one read's lines may pass it); a rotation
// gives the new file a fresh allowance. A line longer than the line limit is
// delivered cut to the limit with `truncated` set. The read buffer is made
// once and reused; a complete line inside it reaches the callback without a
// copy; only a line split across reads is gathered in the pending buffer.
//
// Back-off: with an idle interval above zero, a Poll that delivered nothing
// makes the Polls within the interval return at once; PollNow reads anyway.
//
// Errors of open, status, seek, read and close are returned with the path;
// the File keeps its state and the next call retries. Not safe for concurrent
// use; the callback runs on the caller's thread before Poll returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/tail/position.h"
#include "internal/tail/tail_line.h"

namespace korvantile::tail {

// What a line limit of zero or less stands for: 256 KiB.
inline constexpr int64_t kDefaultMaxLine = 262144;
// The read buffer: large enough that a read costs little per line.
inline constexpr size_t kChunkSize = 65536;
// How much one call reads of one file, and after how many lines it stops,
// so that a large backlog cannot hold the caller's loop for long.
inline constexpr int64_t kMaxBytesPerCall = 16 * 1024 * 1024;
inline constexpr int kMaxLinesPerCall = 50000;

using LineFn = std::function<void(const TailLine&)>;

struct FileOptions {
  bool from_start = false;              // read from the first byte instead of the end
  std::optional<Position> resume;       // resume here when it still fits the file
  int64_t max_line = 0;                 // zero or less: kDefaultMaxLine
  int64_t idle_every_nanos = 0;         // zero or less: no back-off
  const clock::Clock* clock = nullptr;  // monotonic time for the back-off; null: the system clock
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
  // The identity of the open file and the offset read to.
  Position position() const { return Position{ident_, offset_}; }
  // Closes the open file, if any; the position stays. A later Poll reopens
  // the path from offset 0.
  errors::Status Close();

  const std::string& input() const { return input_; }
  const std::string& path() const { return path_; }

 private:
  // Reads until a bound is met or the file is read to its end; *lines counts
  // the lines delivered.
  errors::Status Read(const LineFn& fn, int* lines);
  // Opens the path; *missing is set when it does not exist.
  errors::Status Open(bool* missing);
  errors::Status DrainTo(int64_t limit, const LineFn& fn, int* lines);
  void Consume(std::string_view piece, const LineFn& fn, int* lines);
  // Adds up to the free room of the pending line; the rest sets overflow_.
  void Hold(std::string_view bytes);
  void Deliver(std::string_view text, bool truncated, const LineFn& fn, int* lines);
  errors::Status CloseFd();

  const std::string input_;
  const std::string path_;
  const size_t max_line_;
  const int64_t idle_every_;
  const clock::Clock& clock_;

  int fd_ = -1;
  Identity ident_;
  int64_t offset_ = 0;
  std::string partial_;
  bool overflow_ = false;
  bool at_end_ = false;
  std::optional<Position> resume_;
  int64_t idle_until_ = 0;  // monotonic nanos; 0 when not backing off
  std::string chunk_;
};

}  // namespace korvantile::tail
