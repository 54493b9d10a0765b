#include "internal/text/quote.h"

#include "internal/text/printable.h"
#include "internal/text/utf8.h"

namespace korvantile::text {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Characters that are valid but act on a terminal (C1 and bidirectional
// controls), are invisible or break lines, written as \u.
bool NeedsUnicodeEscape(char32_t r) {
  return ActsOnTerminal(r) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF;
}

void AppendHexByte(std::string* out, unsigned char c) {
  out->append("\\x");
  out->push_back(kHexDigits[c >> 4]);
  out->push_back(kHexDigits[c & 0xF]);
}

void AppendUnicodeEscape(std::string* out, char32_t r) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHexDigits[(r >> shift) & 0xF]);
}

// The short escape of an ASCII control or special character, or 0.
char ShortEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    case '\\':
      return '\\';
    case '"':
      return '"';
    default:
      return 0;
  }
}

void AppendASCII(std::string* out, unsigned char c) {
  // Zero means there is no short escape; NUL itself takes that path and comes out as \x00.
  if (char e = ShortEscape(c)) {
    out->push_back('\\');
    out->push_back(e);
  } else if (c < 0x20 || c == 0x7F) {
    AppendHexByte(out, c);
  } else {
    out->push_back(static_cast<char>(c));
  }
}

}  // namespace

void AppendQuoted(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendASCII(out, c);
      ++i;
      continue;
    }
    char32_t rune;
    const size_t len = DecodeRune(s.substr(i), &rune);
    // ASCII was handled above, so length 1 can only be an invalid byte. A real U+FFFD has length 3
    // and is copied.
    if (len == 1) {
      AppendHexByte(out, c);
    } else if (NeedsUnicodeEscape(rune)) {
      AppendUnicodeEscape(out, rune);
    } else {
      out->append(s.substr(i, len));
    }
    i += len;
  }
  out->push_back('"');
}

std::string ShellQuote(std::string_view word) {
  // An empty word has to be quoted, or the shell would see no argument at all.
  const bool bare = !word.empty() && word.find_first_not_of(
                                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                         "0123456789@%+=:,./_-") == std::string_view::npos;
  if (bare) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes them, adds an escaped quote
      // and opens them again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(&out, s);
  return out;
}

}  // namespace korvantile::text
