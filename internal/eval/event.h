// Event is one recognised line handed to the evaluator: its time, the
// caller's sequence number (which orders lines of equal time), the parser
// that recognised it, its captured fields and the raw line.
//
// A plain value; safe to copy and to move across threads (Fields keeps what
// it needs alive on its own).
#pragma once

#include <cstdint>
#include <string>

#include "internal/parse/fields.h"

namespace korvantile::eval {

struct Event {
  int64_t unix_nanos = 0;  // the line's own time, or the time it was read
  uint64_t seq = 0;
  std::string parser;
  parse::Fields fields;
  std::string raw;
};

}  // namespace korvantile::eval
