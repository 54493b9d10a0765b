#include "internal/text/printable.h"

#include <algorithm>

#include "internal/text/utf8.h"

namespace korvantile::text {
namespace {

// The marker Abridge ends a cut text with.
constexpr std::string_view kEllipsis = "\u2026";

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// Bytes that stand for themselves: printable ASCII and the tab.
bool PlainByte(char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

}  // namespace

bool ActsOnTerminal(char32_t r) {
  return (r < 0x20 && r != '\t') || (r >= 0x7F && r <= 0x9F) || IsBidiControl(r);
}

bool IsPrintable(std::string_view s) {
  while (!s.empty()) {
    const size_t plain =
        static_cast<size_t>(std::find_if_not(s.begin(), s.end(), PlainByte) - s.begin());
    s.remove_prefix(plain);
    if (s.empty()) return true;
    char32_t rune = 0;
    const size_t n = DecodeRune(s, &rune);
    if ((rune == kRuneError && n == 1) || ActsOnTerminal(rune)) return false;
    s.remove_prefix(n);
  }
  return true;
}

void AppendPrintable(std::string* out, std::string_view s) {
  while (!s.empty()) {
    // Most log text is plain ASCII: taken a run at a time, not a rune.
    const size_t plain =
        static_cast<size_t>(std::find_if_not(s.begin(), s.end(), PlainByte) - s.begin());
    out->append(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) return;
    char32_t rune = 0;
    const size_t n = DecodeRune(s, &rune);
    if (rune == kRuneError && n == 1) {
      AppendRune(out, kRuneError);
    } else if (ActsOnTerminal(rune)) {
      out->append(kShownControl);
    } else {
      out->append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendPrintable(&out, s);
  return out;
}

std::string Abridge(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  const size_t room = max_bytes > kEllipsis.size() ? max_bytes - kEllipsis.size() : 0;
  std::string out(CutBytes(s, room));
  out.append(kEllipsis);
  return out;
}

}  // namespace korvantile::text
