/*
 * Turns a path and open mode into one URI in a single pass over the path's bytes: the prefix
 * first, then each byte plain or escaped, then the query, whose "?" is thus the only unescaped
 * one.
 */
#include "internal/sqlite/file_uri.h"

namespace korvantile::sqlite {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string_view ModeQuery(Mode mode) {
  switch (mode) {
    case Mode::kReadOnly:
      return "?mode=ro";
    case Mode::kReadWrite:
      return "?mode=rw";
    case Mode::kReadWriteCreate:
      break;
  }
  return "?mode=rwc";
}

}  // namespace

errors::Result<std::string> FileUri(std::string_view path, Mode mode) {
  if (path.empty()) return errors::Fail("database path is empty", errors::Code::kInvalid);
  // Escaped as %00, a NUL would make SQLite drop the rest of the name.
  if (path.find('\0') != std::string_view::npos) {
    return errors::Fail("database path holds a NUL byte", errors::Code::kInvalid);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = path.front() == '/' ? "file://" : "file:";
  for (unsigned char c : path) {
    if (Unreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      // The unsigned type keeps both indexes within 0 to 15: byte 0xC3 gives kHex[12] and kHex[3],
      // so "%C3".
      uri += kHex[c >> 4];
      uri += kHex[c & 0xf];
    }
  }
  uri += ModeQuery(mode);
  return uri;
}

}  // namespace korvantile::sqlite
