// ReportTally is what Store::ReportCounts answers: over the enforced rows
// that have a report state or are owed one, the owed count and the count of
// every other state word. A plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace korvantile::store {

struct ReportTally {
  int64_t owed = 0;
  std::map<std::string, int64_t> by_state;  // "sent", "duplicate", ... to rows
};

}  // namespace korvantile::store
