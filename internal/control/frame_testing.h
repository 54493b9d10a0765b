// Frames of the controller's answer stream for tests: a payload behind its
// four-byte big-endian length. Test-only.
#pragma once

#include <cstdint>
#include <string>

namespace korvantile::control::testing {

inline std::string Length(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

inline std::string Frame(const std::string& payload) {
  return Length(static_cast<uint32_t>(payload.size())) + payload;
}

}  // namespace korvantile::control::testing
