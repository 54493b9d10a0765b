// Identity and Position name a point in a file on disk: the file by its device
// and inode numbers, the point by a byte offset from the file's start. A
// follower reports them with every line and takes one back to resume.
//
// Plain values; safe to copy and share across threads.
#pragma once

#include <cstdint>

namespace korvantile::tail {

struct Identity {
  uint64_t dev = 0;
  uint64_t ino = 0;

  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Position {
  Identity ident;
  int64_t offset = 0;

  friend bool operator==(const Position&, const Position&) = default;
};

}  // namespace korvantile::tail
