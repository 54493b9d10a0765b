// Layout is a time format in the reference-time notation, compiled once into
// literal chunks and elements. The text shows how the reference moment
// Monday, January 2, 2006, 15:04:05.999999999 at zone "MST", offset -0700,
// would be written: "02/Jan/2006:15:04:05 -0700", "Jan _2 15:04:05",
// "2006-01-02T15:04:05Z07:00".
//
// Contract: Compile never fails; the text is split left to right, longest
// element first ("January" before "Jan", "2006" before "2", "15" before "1",
// "Monday" before "Mon", "__2" and "_2" before a literal "_"); "Jan" and "Mon"
// followed by a lower-case letter are literal text; a fraction (a "." or ","
// then 1 to 9 "0"s or "9"s, not followed by another digit) is an element only
// right after a numeric element such as "05". The queries are decided from the
// elements alone.
//
// Thread safety: immutable after Compile; share freely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/timefmt/layout_chunk.h"

namespace korvantile::timefmt {

class Layout {
 public:
  Layout() = default;
  static Layout Compile(std::string_view text);

  const std::string& text() const { return text_; }
  // At least one element that is not literal text.
  bool HasElements() const;
  bool HasYear() const;
  // A zone abbreviation or offset element.
  bool HasZone() const;
  // A year, month, day of month or day of year element.
  bool HasDate() const;
  // Whether the layout is the classic syslog stamp "Jan _2 15:04:05", which
  // Parse reads on a shortcut when the value has its usual shape.
  bool IsClassicSyslog() const { return classic_syslog_; }

  // The compiled chunks in layout order, for Format and Parse.
  const std::vector<LayoutChunk>& chunks() const { return chunks_; }
  // The layout text of one chunk.
  std::string_view ChunkText(const LayoutChunk& chunk) const;

 private:
  bool HasAny(bool (*pred)(Element)) const;

  std::string text_;
  std::vector<LayoutChunk> chunks_;
  bool classic_syslog_ = false;
};

}  // namespace korvantile::timefmt
