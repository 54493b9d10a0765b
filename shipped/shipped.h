// The preset tree that the programs carry: the parsers, policies, report
// presets and rules a fresh machine starts from, embedded at build time.
//
// Write lays the tree out under a directory without ever replacing a file
// that is already there, so running it again after an upgrade only adds the
// presets that are new and keeps those an operator edited in place. New
// directories are made 0755 and new files 0644: presets hold no secret and
// must be readable by an agent running as another user than the writer.
//
// Thread safety: Count and Files read constant data; Write touches only the
// given directory.
#pragma once

#include <map>
#include <span>
#include <string>

#include "internal/errors/error.h"
#include "shipped/embedded.h"

namespace korvantile::shipped {

// Every embedded file, in byte order of the paths.
std::span<const EmbeddedFile> Files();

// Files per top-level directory ("parsers" → 29); files at the top are not counted.
std::map<std::string, int> Count();

struct WriteResult {
  int written = 0;
  int already_there = 0;
};

// Writes the tree under dir (made when missing). A failure ends the walk;
// the counts so far come with it in `partial`.
errors::Result<WriteResult> Write(const std::string& dir, WriteResult* partial = nullptr);

}  // namespace korvantile::shipped
