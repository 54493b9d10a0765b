// Convert writes a converted copy of a configuration tree of the 0.0.x
// releases into a new directory, never touching the old tree, and says what
// it wrote and what the operator must read.
//
// Contract:
// - Inputs: the source directory (the old tree) and the destination
//   directory (created with its parents, mode 0755; an existing one is used
//   and files at the same paths are replaced).
// - Refused before anything is written, with an error and no Conversion:
//   the same text for both ("convert writes a new tree: give another
//   destination"); a source that cannot be examined or is no directory; a
//   destination that cannot be created; a destination that is the source or
//   lies inside it, however it is spelled (compared by device and inode, so
//   a trailing slash, "./" or a symbolic link does not get past).
// - Otherwise the whole tree is walked: parsers/, rules/, policies/ and
//   reports/ (one level of sub-directories) keep their paths; every old
//   pack directory packs/P/ gives its parsers to parsers/P/, its rules,
//   policies and report presets to the top directories, and a new
//   packs/P.yaml listing its rules; packs/*.yaml, agent.yaml, agents/*,
//   trust.yaml, the exemption files, secrets.yaml and controller.yaml follow.
//   Old keys are renamed or dropped in the file's own text, so comments and
//   layout stay; a file with nothing to change is copied byte for byte.
// - The result lists every file written (in order) and the notes for the
//   operator (in order); `faults` holds the failure of each single file
//   (file, line 0, text) and the run goes on after one. Files keep their
//   source's permission bits or narrower ones: at most 0644, 0640 for the
//   agent settings and declarations (hook addresses can hold tokens), 0600
//   for secrets.yaml and controller.yaml. No file is ever written inside the
//   source tree, and a link at a destination path is replaced, not followed.
// - Convert does not check that the new tree loads: call Load on it.
//
// Holds no state between calls; two conversions into different
// destinations may run at once.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "internal/errors/error.h"

namespace korvantile::config {

struct Conversion {
  std::vector<std::string> written;  // destination paths, in the order written
  std::vector<std::string> notes;    // sentences for the operator, in order
  Errors faults;                     // failures of single files

  bool ok() const { return faults.empty(); }
};

errors::Result<Conversion> Convert(const std::string& source, const std::string& destination);

}  // namespace korvantile::config
