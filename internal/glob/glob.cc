#include "internal/glob/glob.h"

#include <sys/stat.h>

#include <algorithm>

#include "internal/file/file.h"

namespace korvantile::glob {
namespace {

// One decoded character and the bytes it takes.
struct Rune {
  char32_t value;
  size_t width;
};

// Invalid UTF-8 bytes decode one at a time to 0xDC00 + byte: lone surrogates
// never come out of valid UTF-8, so distinct bytes stay distinct and never
// equal a real character.
constexpr char32_t kInvalidByteBase = 0xDC00;

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  const Rune invalid{kInvalidByteBase + b0, 1};
  if (b0 < 0x80) return {b0, 1};
  size_t width;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    width = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    width = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    width = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (s.size() < width) return invalid;
  for (size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return invalid;
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return invalid;
  return {value, width};
}

// Reads one member character of a class at p[i], after an optional
// backslash, and moves i past it. False when malformed: end of pattern, or
// an unescaped '-' or ']' where a character must stand.
bool ReadClassChar(std::string_view p, size_t& i, char32_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\' && ++i >= p.size()) return false;
  const Rune r = DecodeRune(p.substr(i));
  i += r.width;
  out = r.value;
  return true;
}

// Reads the class that opens at p[i] == '[' and moves i past its ']'.
// Sets `matched` to whether `ch` belongs to it. False when malformed.
bool ScanClass(std::string_view p, size_t& i, char32_t ch, bool& matched) {
  ++i;
  bool negated = false;
  if (i < p.size() && p[i] == '^') {
    negated = true;
    ++i;
  }
  bool in = false;
  for (int members = 0;; ++members) {
    if (members > 0 && i < p.size() && p[i] == ']') {
      ++i;
      break;
    }
    char32_t lo;
    if (!ReadClassChar(p, i, lo)) return false;
    char32_t hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!ReadClassChar(p, i, hi) || lo > hi) return false;
    }
    in = in || (lo <= ch && ch <= hi);
  }
  matched = ch != '/' && in != negated;
  return true;
}

// Matches the start of `name` against `chunk`, a well-formed pattern piece
// without '*'. On success `rest` is what the chunk did not consume.
bool MatchChunk(std::string_view chunk, std::string_view name, std::string_view& rest) {
  size_t i = 0;
  while (i < chunk.size()) {
    if (name.empty()) return false;
    switch (chunk[i]) {
      case '?':
      case '[': {
        if (name[0] == '/') return false;
        const Rune r = DecodeRune(name);
        bool matched = true;
        if (chunk[i] == '?') {
          ++i;
        } else {
          ScanClass(chunk, i, r.value, matched);
        }
        if (!matched) return false;
        name.remove_prefix(r.width);
        break;
      }
      case '\\':
        ++i;
        [[fallthrough]];
      default:
        if (chunk[i] != name[0]) return false;
        ++i;
        name.remove_prefix(1);
    }
  }
  rest = name;
  return true;
}

// Splits the next piece off a well-formed pattern: whether it begins with
// stars, and the text up to the next '*' outside a class.
std::string_view NextChunk(std::string_view& p, bool& star) {
  star = false;
  while (!p.empty() && p[0] == '*') {
    star = true;
    p.remove_prefix(1);
  }
  bool in_class = false;
  size_t i = 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '*' && !in_class) {
      break;
    }
  }
  const std::string_view chunk = p.substr(0, i);
  p.remove_prefix(i);
  return chunk;
}

// Whole-name match of a pattern already known to be well formed. Each chunk
// has a fixed number of characters, so placing it at its leftmost fit is
// never worse than a later fit; only the last chunk must reach the end.
bool MatchValid(std::string_view p, std::string_view name) {
  while (!p.empty()) {
    bool star;
    const std::string_view chunk = NextChunk(p, star);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    const bool last = p.empty();
    std::string_view rest;
    bool placed = false;
    for (std::string_view at = name;;) {
      if (MatchChunk(chunk, at, rest) && (!last || rest.empty())) {
        placed = true;
        break;
      }
      if (!star || at.empty() || at[0] == '/') break;
      at.remove_prefix(DecodeRune(at).width);
    }
    if (!placed) return false;
    name = rest;
  }
  return name.empty();
}

errors::Error SyntaxError() {
  return errors::Error(std::string(kSyntaxError), errors::Code::kInvalid);
}

// Joins a directory and a name with one '/', adding none after a dir that
// already ends in one (the root).
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string_view> SplitComponents(std::string_view p) {
  std::vector<std::string_view> parts;
  for (size_t slash; (slash = p.find('/')) != std::string_view::npos; p.remove_prefix(slash + 1)) {
    parts.push_back(p.substr(0, slash));
  }
  parts.push_back(p);
  return parts;
}

// The paths reached by matching `component` against the listing of each
// directory in `bases` ("" is the root); when `relative`, the one listing
// is of the working directory and names come back bare. Unreadable
// directories are passed over.
std::vector<std::string> ExpandComponent(const std::vector<std::string>& bases,
                                         std::string_view component, bool relative) {
  std::vector<std::string> out;
  for (const std::string& base : bases) {
    const std::string dir = relative ? "." : (base.empty() ? "/" : base);
    auto names = file::ListNames(dir);
    if (!names) continue;
    for (const std::string& n : *names) {
      if (!MatchValid(component, n)) continue;
      out.push_back(relative ? n : JoinPath(base.empty() ? "/" : base, n));
    }
  }
  return out;
}

}  // namespace

errors::Status Validate(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '[') {
      bool unused;
      if (!ScanClass(p, i, 0, unused)) return std::unexpected(SyntaxError());
    } else if (p[i] == '\\') {
      if (++i >= p.size()) return std::unexpected(SyntaxError());
      ++i;
    } else {
      ++i;
    }
  }
  return {};
}

errors::Result<bool> Match(std::string_view pattern, std::string_view name) {
  if (auto ok = Validate(pattern); !ok) return std::unexpected(ok.error());
  return MatchValid(pattern, name);
}

bool HasMeta(std::string_view text) {
  return text.find_first_of("*?[\\") != std::string_view::npos;
}

errors::Result<std::vector<std::string>> ListDir(const std::string& dir,
                                                 std::string_view name_pattern) {
  if (auto ok = Validate(name_pattern); !ok) return std::unexpected(ok.error());
  auto names = file::ListNames(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> out;
  for (const std::string& n : *names) {
    if (MatchValid(name_pattern, n)) out.push_back(JoinPath(dir, n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

errors::Result<std::vector<std::string>> Glob(std::string_view pattern) {
  if (auto ok = Validate(pattern); !ok) return std::unexpected(ok.error());
  const std::vector<std::string_view> components = SplitComponents(pattern);
  std::vector<std::string> paths;
  for (size_t k = 0; k < components.size(); ++k) {
    const std::string_view c = components[k];
    if (!HasMeta(c)) {
      if (k == 0) {
        paths.emplace_back(c);
      } else {
        for (std::string& p : paths) (p += '/') += c;
      }
      continue;
    }
    // A piece cut out of a class or escape by '/' can never match a name.
    if (!Validate(c)) return std::vector<std::string>{};
    paths = ExpandComponent(k == 0 ? std::vector<std::string>{""} : paths, c, k == 0);
  }
  std::erase_if(paths, [](const std::string& p) { return !Exists(p); });
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace korvantile::glob
