// Identity and Position name a point in a file on disk: the file by its device
// and inode numbers, the point by a byte offset from the file's start. A
// follower reports them with every line and takes one back to resume.
//
// Plain values; safe to copy and share across threads.
#pragma once

#include <cstdint>

#include "internal/file/appender.h"

namespace korvantile::tail {

// The file's device and inode numbers, as the file layer reads them.
using Identity = file::Identity;

struct Position {
  Identity ident;
  int64_t offset = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace korvantile::tail
