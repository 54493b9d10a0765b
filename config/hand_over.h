// HandOverKeys turns agent.yaml's own state and level lines into comments
// once the machine is enrolled, since the controller decides those now.
//
// Contract:
// - For state, then level, the first live line of the key (LiveStateLine,
//   LiveLevelLine) gives the old value, and every live line of that key
//   becomes "# <key>: <first value>" followed by kHandOverRemark; the line's
//   indentation and anything after its value are dropped. Lines already
//   commented, and a key with nothing after its colon, do not match, so a
//   second call changes nothing.
// - When neither key has a live line the file is not written and the result
//   is two empty texts, not changed, no fault.
// - Otherwise the new text replaces agent.yaml (the symbolic link's target,
//   when agent.yaml is one) through file::WriteFileAtomic with the old
//   file's mode, owner and group: a failure at any step leaves agent.yaml
//   whole and unchanged and no temporary behind. The result then holds
//   the old values (empty for a key without a live line), changed, and the
//   write's fault, if any.
// - A file that cannot be read (a missing one included) gives empty texts,
//   not changed, and the system's fault.
//
// Concurrent calls on one file must be serialised by the caller.
#pragma once

#include <string>

#include "internal/errors/error.h"

namespace korvantile::config {

struct HandOver {
  std::string state;     // the old state value, empty when no live line
  std::string level;     // the old level value, likewise
  bool changed = false;  // agent.yaml had lines to hand over
};

// Fills *result (reset first) and returns the fault, if any.
[[nodiscard]] errors::Status HandOverKeys(const std::string& agent_yaml, HandOver* result);

}  // namespace korvantile::config
