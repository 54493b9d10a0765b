// ReadWhole reads a rotated log file once from its first byte to its end and
// hands every line to a callback; a name ending in ".gz" is read through
// gzip decompression (several members in a row included), and data that is
// not gzip is refused there rather than read as text.
//
// Lines end at a newline; a carriage return just before it is dropped; a
// last line without newline counts. The line buffer starts at kInitialLine
// and grows up to kMaxLine: a line that does not fit stops the reading with
// an error naming its number. Nothing is held whole in memory beyond one
// line and two read buffers.
//
// Only a regular file is read, opened without waiting (a named pipe or a
// device in a log's place is refused, never waited on).
//
// Errors: "open <path>: <reason>", "open <path>: not a regular file",
// "read <path>: <reason>", "gzip: <reason>"
// (a bad header, corrupt or truncated data), "line N is 1 MiB or longer".
// A stop ends the reading early, between two reads, without an error. The
// file is closed on every way out. Plain function: safe from any thread;
// the callback runs on the caller's thread and must copy what it keeps of
// the line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <stop_token>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::replay {

inline constexpr size_t kInitialLine = 64 * 1024;
// A line and its newline must fit in this many bytes.
inline constexpr size_t kMaxLine = 1024 * 1024;

using WholeLineFn = std::function<void(std::string_view line)>;

errors::Status ReadWhole(const std::string& path, const WholeLineFn& fn,
                         std::stop_token stop = {});

}  // namespace korvantile::replay
