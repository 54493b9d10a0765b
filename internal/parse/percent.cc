#include "internal/parse/percent.h"

#include <cstring>

namespace korvantile::parse {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape that starts at line[i] (a '%'), or -1 when there is
// none this decoder replaces.
int Escaped(std::string_view line, size_t i) {
  if (line.size() - i < 3) return -1;
  const int hi = HexValue(line[i + 1]);
  const int lo = HexValue(line[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  const int byte = hi * 16 + lo;
  const bool visible = byte > ' ' && byte < 0x7f;
  return visible && byte != '"' && byte != '\\' ? byte : -1;
}

// The offset of the next '%' at or after from, or the line's size.
size_t NextPercent(std::string_view line, size_t from) {
  const void* at = std::memchr(line.data() + from, '%', line.size() - from);
  return at == nullptr ? line.size()
                       : static_cast<size_t>(static_cast<const char*>(at) - line.data());
}

}  // namespace

size_t PercentDecode(std::string_view line, std::string* out) {
  size_t first = NextPercent(line, 0);
  while (first < line.size() && Escaped(line, first) < 0) first = NextPercent(line, first + 1);
  if (first >= line.size()) return std::string_view::npos;
  out->assign(line.data(), first);
  size_t i = first;
  while (i < line.size()) {
    const int byte = Escaped(line, i);
    if (byte >= 0) {
      out->push_back(static_cast<char>(byte));
      i += 3;
    } else {
      out->push_back(line[i]);  // a '%' that stays
      ++i;
    }
    const size_t next = NextPercent(line, i);
    out->append(line.data() + i, next - i);
    i = next;
  }
  return first;
}

}  // namespace korvantile::parse
