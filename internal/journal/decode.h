// Decode reads journalctl's JSON output ("-o json": one object a line) and
// hands every usable record to a callback as an Entry, in stream order.
//
// Contract:
// - A line ends at a newline; a carriage return before it is dropped; a last
//   line without newline counts at the end of the stream.
// - Keys read: "MESSAGE" (a string, an array of byte values 0-255, or null
//   for an empty message; required), "__CURSOR" (a non-empty string;
//   required), "__REALTIME_TIMESTAMP" (a string of decimal microseconds;
//   required), "_SYSTEMD_UNIT", "SYSLOG_IDENTIFIER", "_PID", "_HOSTNAME"
//   (strings). Other keys are ignored. A line that is no such object, or
//   where one of these keys has another type, is skipped without a message.
// - The line buffer starts at kInitialLineBuffer and grows up to
//   kMaxLineBytes. A longer line is passed over to its newline and decoding
//   goes on: one oversized record never stops a follower, nor every restart
//   after the cursor before it. Skipped() counts the lines passed over.
// - Decode gives the stream's read error, or none at the end of the stream.
//
// Not safe for concurrent use; the callback runs on the caller's thread
// before the next record is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/journal/entry.h"

namespace korvantile::journal {

inline constexpr size_t kInitialLineBuffer = 65536;
inline constexpr size_t kMaxLineBytes = 1048576;

using EntryFn = std::function<void(Entry&&)>;
// Reads into the buffer; gives the bytes read, 0 at the end of the stream.
using ReadFn = std::function<errors::Result<size_t>(std::span<char>)>;

class Decoder {
 public:
  explicit Decoder(EntryFn fn);

  // Reads the whole stream.
  errors::Status Decode(const ReadFn& read);
  // Lines passed over: not a record of the expected shape, or too long.
  int64_t Skipped() const { return skipped_; }
  int64_t Oversized() const { return oversized_; }

 private:
  void Feed(std::string_view bytes);
  void EndLine();

  EntryFn fn_;
  std::string line_;
  bool discarding_ = false;  // inside a line over kMaxLineBytes
  int64_t skipped_ = 0;
  int64_t oversized_ = 0;
};

// One line of output as a record; none when it is not usable.
std::optional<Entry> DecodeLine(std::string_view line);

}  // namespace korvantile::journal
