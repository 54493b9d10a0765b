// Quote writes a text in the double-quoted, backslash-escaped form that the
// system's messages use for values (the "%q" of a message); ShellQuote
// writes a word so that a shell reads it back unchanged.
//
// Contract: the result is always valid UTF-8 and printable ASCII-safe for a log
// line: the quotes and backslash are escaped (\" \\), the usual controls take
// their short escapes (\a \b \f \n \r \t \v), other ASCII controls and DEL are
// \xHH, the C1 controls, the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A–U+202E, U+2066–U+2069) and the invisible U+00AD, U+2028, U+2029 and
// U+FEFF are \uHHHH, and every byte that is not part of valid UTF-8 is \xHH (hex digits
// in lower case). Every other character, non-ASCII included, is kept as is.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvantile::text {

// The quoted form of s: Quote("a\"b") == "\"a\\\"b\"", Quote("\xff") == "\"\\xff\"".
std::string Quote(std::string_view s);

// Appends the quoted form of s to *out (no allocation beyond growing *out).
void AppendQuoted(std::string* out, std::string_view s);

// The word as a POSIX shell reads it back as one word: bare when it is not
// empty and holds only letters, digits and @%+=:,./_-, else between single
// quotes, each single quote inside written as '\''.
std::string ShellQuote(std::string_view word);

}  // namespace korvantile::text
