// Handler turns each log record of the agent into exactly one text line:
// local date and time, a five-character level word, then either the columns
// of an action on an offender (hits right-aligned in four, rule, action,
// target, duration) or the message, then the other attributes as key=value.
//
// A record is an action line when it carries a non-empty "target" and a
// non-empty "action"; its "hits", "rule", "action", "target" and "for"
// attributes fill the columns (a later one of a key replaces an earlier
// one), and its message is written after them only at WARN and above, so
// that a warning or an error always says what went wrong. Otherwise the
// message is written, a target stays among the other attributes as
// target=..., and hits, rule, action and for are dropped.
//
// Attribute values are written bare unless they hold a blank, a tab, a
// double quote, or anything the printable filter (text::Printable) would
// change (control characters, DEL, C1 and bidirectional controls,
// bytes that are not UTF-8); those are written quoted with backslash
// escapes, so every record stays on one line and no value drives the
// terminal that shows the log. The message and the columns, written bare,
// pass through the printable filter.
//
// Thread safety: Handle formats without any lock and writes the line with one
// Write while holding the lock it was given, so lines never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/log/log.h"

namespace korvantile::agent {

// Where the handler's lines go (in the agent, always the Output).
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes one whole line; the result of the primary destination.
  virtual errors::Status Write(std::string_view line) = 0;
};

class Handler : public log::Handler {
 public:
  Handler(LineWriter& w, log::Level level)
      : mu_(std::make_shared<std::mutex>()), w_(w), level_(level) {}

  bool Enabled(log::Level level) const override { return level >= level_; }
  errors::Status Handle(const log::Record& record) override;

  // The line Handle writes for a record (with its newline).
  static std::string Format(const log::Record& record);

 private:
  std::shared_ptr<std::mutex> mu_;  // serialises the write of each line
  LineWriter& w_;
  log::Level level_;
};

// The five-character level word: "DEBUG" below 0, "INFO " to 3, "WARN " to 7,
// "ERROR" from 8.
std::string_view LevelWord(log::Level level);

// Appends value to out bare, or quoted when it holds a blank, tab, double
// quote or anything the printable filter would change.
void AppendQuotedValue(std::string* out, std::string_view value);

// A duration in one unit for people, one decimal with a trailing ".0"
// dropped: days from 24 h, hours from 1 h, minutes from 1 min, else seconds
// (negative durations in seconds): 90 s "1.5m", 36 h "1.5d", 0.5 s "0.5s".
std::string Human(int64_t nanos);

}  // namespace korvantile::agent
