// UTF-8 helpers: validity, counting and cutting texts by characters.
//
// Contract: a "character" is one valid UTF-8 sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF); a byte that does not start a valid
// sequence counts as one character of its own, so every function accepts any
// bytes and never reads past the end of its input.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvantile::text {

// U+FFFD, the character that stands in for invalid bytes.
inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character at the start of s (which must not be empty) into
// *rune and returns its length in bytes (1 to 4). An invalid byte gives
// *rune = kRuneError and length 1; a real U+FFFD has length 3.
size_t DecodeRune(std::string_view s, char32_t* rune);

// Appends the UTF-8 encoding of rune; a value that is no character (a
// surrogate or above U+10FFFF) is written as U+FFFD.
void AppendRune(std::string* out, char32_t rune);

// True when s is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);

// The number of characters in s; an invalid byte counts as one.
size_t RuneCount(std::string_view s);

// The prefix of s holding at most max_runes characters.
std::string_view CutRunes(std::string_view s, size_t max_runes);

// The longest prefix of s of at most max_bytes bytes that does not end inside
// a valid character.
std::string_view CutBytes(std::string_view s, size_t max_bytes);

// s with each run of invalid bytes replaced by one U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace korvantile::text
