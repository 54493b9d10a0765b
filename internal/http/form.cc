/*
 * Builds the encoded string from a private, sorted copy of the pairs and escapes keys and values
 * separately, so a bare "=" or "&" in the output is a separator.
 */
#include "internal/http/form.h"

#include <algorithm>

namespace korvantile::http {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string EscapeFormValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that a byte such as 0xFF shifts to 15 and not to a negative index into kHex.
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(FormValues values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : values) {
    // A written pair has at least its "=", so an empty output means the first pair, even when key
    // and value are empty.
    if (!out.empty()) out += '&';
    out += EscapeFormValue(key);
    out += '=';
    out += EscapeFormValue(value);
  }
  return out;
}

}  // namespace korvantile::http
