#include "internal/parse/matchable.h"

#include <cstdint>
#include <cstring>

#include "internal/text/utf8.h"

namespace korvantile::parse {
namespace {

// The length of the leading run of ASCII bytes, eight at a time.
size_t AsciiPrefix(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, s.data() + i, 8);
    if ((word & kHigh) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

std::string_view Matchable(std::string_view line, std::string* buf) {
  const size_t ascii = AsciiPrefix(line);
  if (ascii == line.size() || text::ValidUTF8(line.substr(ascii))) return line;
  buf->assign(line.data(), ascii);
  for (size_t i = ascii; i < line.size();) {
    char32_t rune = 0;
    const size_t n = text::DecodeRune(line.substr(i), &rune);
    // A one-byte error is an invalid byte; a real U+FFFD is three bytes long.
    if (rune == text::kRuneError && n == 1) {
      buf->push_back(kSubstitute);
    } else {
      buf->append(line.data() + i, n);
    }
    i += n;
  }
  return *buf;
}

}  // namespace korvantile::parse
