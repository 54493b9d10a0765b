// Records of the listings the operator's tool reads: a place in a list of
// sanctions ordered by a time column, the active bans of one network, and
// the sanctions inside a range.
//
// Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/store/sanction.h"

namespace korvantile::store {

// A place in a list of sanctions ordered by a time column and then by id:
// the next read takes the rows after it, so rows of the same second as the
// last one read are not lost.
struct TimeCursor {
  int64_t at = 0;  // Unix seconds
  int64_t id = 0;
};

// Active bans of one /24 (IPv4) or /64 (IPv6) around single addresses.
struct BucketCount {
  std::string bucket;
  int64_t active = 0;
};

// The sanctions of the values inside a range: the newest of them, and how
// many there are in all.
struct Within {
  std::vector<Sanction> shown;
  int64_t total = 0;
};

}  // namespace korvantile::store
