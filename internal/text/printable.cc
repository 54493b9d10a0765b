#include "internal/text/printable.h"

#include <cstddef>

#include "internal/text/utf8.h"

namespace korvantile::text {
namespace {

// The marker Abridge ends a cut text with.
constexpr std::string_view kEllipsis = "\u2026";

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

// The length of the run at s's start of bytes that stand for themselves:
// printable ASCII and the tab. A loop of its own, kept inline: the same
// test handed to std::find_if_not as a function cost a call a byte.
size_t PlainRun(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && ((s[i] >= 0x20 && s[i] < 0x7F) || s[i] == '\t')) ++i;
  return i;
}

}  // namespace

bool ActsOnTerminal(char32_t r) {
  return (r < 0x20 && r != '\t') || (r >= 0x7F && r <= 0x9F) || IsBidiControl(r);
}

bool IsPrintable(std::string_view s) {
  while (!s.empty()) {
    s.remove_prefix(PlainRun(s));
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
    const size_t plain = PlainRun(s);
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
