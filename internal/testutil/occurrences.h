// Occurrences counts the places where a text stands in another (a log, a
// listing of the kernel's table), overlapping ones included. Test-only; a
// pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvantile::testutil {

inline size_t Occurrences(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace korvantile::testutil
