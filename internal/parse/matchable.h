// The text a line is matched as: RE2 reads its input as UTF-8, and a byte
// that is not part of a valid sequence stops "." and every class, so a
// field a client controls could hide a line from its parser by carrying
// one (any log writer that does not escape bytes lets it). A line that is
// not valid UTF-8 is matched with each such byte replaced by SUB (0x1A, the
// ASCII substitute): the text keeps its length, so a capture's place in it
// is its place in the raw line, and captures are taken from the raw line
// exactly as written.
//
// Thread safety: a pure function; the buffer is the caller's.
#pragma once

#include <string>
#include <string_view>

namespace korvantile::parse {

// The byte that stands in for an invalid one.
inline constexpr char kSubstitute = '\x1a';

// The line itself when it is valid UTF-8 (no copy, the common case);
// otherwise *buf filled with the line, invalid bytes replaced, and a view of it.
std::string_view Matchable(std::string_view line, std::string* buf);

}  // namespace korvantile::parse
