// Size is an amount of memory as the configuration writes it: a byte count
// with a unit ("512KB", "64MB", "2GB") or a share of the machine's memory
// ("50%", "12.5%"). At most one of bytes and percent is non-zero.
//
// Contract:
// - ParseSize accepts a share above 0 and at most 100, or a count of at
//   least 1 of B, KB, MB, GB or TB (powers of 1024) whose product is at most
//   2^62 bytes; the product is checked before it is taken, never wrapped.
//   Faults: "invalid share %q (...)", "invalid size %q", "size %q is out of
//   range", "invalid size %q (write 512KB, 64MB, 2GB, or a share like ...)".
// - String prints a share as its shortest decimal and "%", else the byte
//   count and "B" (64MB prints 67108864B).
// - Resolve(total) gives the bytes, or total x percent / 100 truncated
//   toward zero (saturated at the int64 range), or 0.
//
// A plain value: safe to share across threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

// The largest byte count a size may name: 2^62.
inline constexpr int64_t kMaxSizeBytes = int64_t{1} << 62;

struct Size {
  int64_t bytes = 0;
  double percent = 0;

  // Neither a byte count nor a share was written.
  bool IsZero() const { return bytes == 0 && percent == 0; }
  int64_t Resolve(int64_t total) const;
  std::string String() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Size&, const Size&) = default;
};

errors::Result<Size> ParseSize(std::string_view text);

}  // namespace korvantile::config
