// EvidenceLine is one log line kept behind a sanction: its time, the line and
// what the parser captured. The store bounds what it keeps of each line
// (see BoundFields and Store::AddNewEvidence). A plain value.
#pragma once

#include <map>
#include <string>

#include "internal/store/time.h"

namespace korvantile::store {

// Captured fields by group name; empty = none.
using Fields = std::map<std::string, std::string>;

struct EvidenceLine {
  Time at{};  // the event time the parser found
  std::string raw;
  Fields fields;
};

// Bounds of the evidence kept for one sanction.
inline constexpr int kMaxEvidenceLines = 20;  // lines per sanction, over all calls
inline constexpr size_t kMaxRawBytes =
    1024;                                // stored bytes of a line (valid UTF-8, cut on a character)
inline constexpr size_t kMaxFields = 8;  // captured fields kept per line
inline constexpr size_t kMaxFieldBytes = 128;  // stored bytes of a field value

// The captured fields reduced to what may be kept: names "time" and "ip" and
// empty values dropped, values cut to 128 bytes on a character boundary, at
// most 8 members (the first eligible names in byte order). Names and values
// come back as valid UTF-8 (invalid bytes replaced) so that they always
// encode as JSON. Pure: thread-safe.
Fields BoundFields(const Fields& fields);
// The same, taking the fields: those already bounded come back as they are,
// without a copy.
Fields BoundFields(Fields&& fields);

}  // namespace korvantile::store
