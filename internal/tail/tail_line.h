// TailLine is one line a follower hands to its callback.
//
// Contract: input and text point into the follower's own buffers and are
// valid only during the callback; a callback that keeps the line copies it.
// text holds the line without its newline (a carriage return before the
// newline stays), at most the follower's line limit; truncated tells that
// bytes beyond the limit were dropped. position is the file's identity and
// the offset just after the line's newline (for the unterminated last line
// of a rotated file, the offset the old file was read to).
#pragma once

#include <string_view>

#include "internal/tail/position.h"

namespace korvantile::tail {

struct TailLine {
  std::string_view input;
  Position position;
  std::string_view text;
  bool truncated = false;
};

}  // namespace korvantile::tail
