// Trigger is a reached threshold: one offender of one rule collected enough
// points within the threshold's window. The evaluator gives it to its caller,
// which owns it; the lines that made it are consumed and come along as
// evidence.
//
// A plain value; safe to copy and to move across threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/values.h"
#include "internal/eval/event.h"

namespace korvantile::eval {

struct Trigger {
  std::string rule;  // the configured rule's name, not the internal id
  config::Threshold threshold;
  int64_t need = 0;             // the points this offender had to reach, after scaling
  std::string group;            // the offender key, e.g. "203.0.113.7" or "2001:db8:1:2::/64"
  int64_t unix_nanos = 0;       // the time of the last consumed line
  std::vector<Event> evidence;  // consumed lines of positive weight, oldest first
  bool enforce = false;         // the rule's state is "on" (not detect-only)
};

}  // namespace korvantile::eval
