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
// TakeBackKeys is the reverse, for a machine that leaves its controller or
// whose enrolment failed: it writes state and level back as live lines,
// sets mode local and comments out the controller line.
//
// Contract:
// - For state, then level, when the value given is not empty: "<key>:
//   <value>" replaces the first live line of the key, else its first
//   commented line, else it is appended. "mode: local" replaces the first
//   live mode line, else it is appended (a commented one is not looked
//   for). The first live controller line becomes "# " and the line trimmed,
//   followed by kLeftRemark. An appended line goes on a line of its own.
// - A file that cannot be read is the system's fault and is not written;
//   otherwise it is rewritten as HandOverKeys rewrites it.
//
// Concurrent calls on one file must be serialised by the caller.
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

#include "internal/errors/error.h"

namespace korvantile::config {

struct HandOver {
  std::string state;     // the old state value, empty when no live line
  std::string level;     // the old level value, likewise
  bool changed = false;  // agent.yaml had lines to hand over
};

// Fills *result (reset first) and returns the fault, if any.
[[nodiscard]] errors::Status HandOverKeys(const std::string& agent_yaml, HandOver* result);

// The remark after the controller line of a machine that left (three blanks
// before the second "#").
inline constexpr std::string_view kLeftRemark = "   # left; tavrik enrol -controller … joins again";

[[nodiscard]] errors::Status TakeBackKeys(const std::string& agent_yaml, std::string_view state,
                                          std::string_view level);

// text with the first match of pattern replaced by replacement, taken
// literally; later matches stay. Whether there was a match in *matched.
std::string ReplaceFirst(std::string_view text, const re2::RE2& pattern,
                         std::string_view replacement, bool* matched = nullptr);

// Replaces agent.yaml (the target of its link, when it is one) with text,
// atomically and keeping the old file's mode, owner and group.
[[nodiscard]] errors::Status RewriteAgentYaml(const std::string& agent_yaml, std::string_view text);

}  // namespace korvantile::config
