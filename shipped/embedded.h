// The preset tree as the build embeds it: one record per file, its path
// relative to the tree's root ("rules/ssh.yaml") and its bytes, in byte order
// of the paths. Constant data; safe from any thread.
#pragma once

#include <cstddef>

namespace korvantile::shipped {

struct EmbeddedFile {
  const char* path;
  const char* data;
  size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace korvantile::shipped
