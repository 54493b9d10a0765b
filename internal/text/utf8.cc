/*
 * Decodes, encodes, checks and cuts UTF-8. DecodeRune holds the rules for a valid sequence, and
 * the functions that read text step through it by the length it returns. That length is at least 1
 * for non-empty input, which is what makes their loops end.
 */
#include "internal/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace korvantile::text {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t DecodeRune(std::string_view s, char32_t* rune) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  *rune = kRuneError;
  if (n == 0) return 0;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) {
    *rune = c0;
    return 1;
  }
  // The length from the lead byte, and the range the second byte must fall
  // in so that the sequence is neither overlong, a surrogate, nor beyond
  // U+10FFFF.
  size_t len = 0;
  // This is the full continuation range; four lead bytes narrow it below.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value = 0;
  // C0 and C1 could only start overlong forms, so they fall through to the invalid case, as do
  // stray continuation bytes and F5 upward.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    value = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    value = c0 & 0x0F;
    // After E0 a second byte below A0 would encode a value under U+0800; after ED one above 9F
    // would give a surrogate.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    value = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The length test comes first, so p[1] is read only when it exists.
  if (n < len || p[1] < lo || p[1] > hi) return 1;
  for (size_t i = 1; i < len; ++i) {
    if (!IsContinuation(p[i])) return 1;
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro.
    value = (value << 6) | (p[i] & 0x3F);
  }
  *rune = value;
  return len;
}

void AppendRune(std::string* out, char32_t rune) {
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kRuneError;
  if (rune < 0x80) {
    out->push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  // Eight bytes at a time while they are ASCII, as log lines mostly are.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= sizeof(uint64_t)) {
      uint64_t word;
      // Copying avoids an unaligned read. Byte order does not matter, as the mask is the same for
      // each byte.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t rune;
    const size_t len = DecodeRune(s.substr(i), &rune);
    if (len == 1) return false;
    i += len;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  char32_t rune;
  for (size_t i = 0; i < s.size(); ++count) i += DecodeRune(s.substr(i), &rune);
  return count;
}

std::string_view CutRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  char32_t rune;
  for (size_t count = 0; i < s.size() && count < max_runes; ++count)
    i += DecodeRune(s.substr(i), &rune);
  return s.substr(0, i);
}

std::string_view CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // A cut at max_bytes is sound unless a valid character starts in the three
  // bytes before it and runs past it.
  const size_t first = max_bytes >= 3 ? max_bytes - 3 : 0;
  // Testing before decrementing lets start reach 0 without wrapping inside the loop; with
  // max_bytes 0 the body never runs.
  for (size_t start = max_bytes; start-- > first;) {
    if (IsContinuation(static_cast<unsigned char>(s[start]))) continue;
    char32_t rune;
    const size_t len = DecodeRune(s.substr(start), &rune);
    // For "h", "é", "€" cut at 5, byte 4 is a continuation and byte 3 starts the euro, which would
    // end at 6, so 3 bytes are kept.
    if (start + len > max_bytes) return s.substr(0, start);
    break;
  }
  return s.substr(0, max_bytes);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid_run = false;
  size_t i = 0;
  while (i < s.size()) {
    char32_t rune;
    const size_t len = DecodeRune(s.substr(i), &rune);
    // Both tests are needed: ASCII also has length 1, and a real U+FFFD also decodes to
    // kRuneError.
    if (len == 1 && rune == kRuneError) {
      if (!in_invalid_run) AppendRune(&out, kRuneError);
      in_invalid_run = true;
    } else {
      out.append(s.substr(i, len));
      in_invalid_run = false;
    }
    i += len;
  }
  return out;
}

}  // namespace korvantile::text
