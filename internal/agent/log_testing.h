// Reading back the log of an agent under test, kept in memory by a
// log::MemoryHandler. Test-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/log/log.h"

namespace korvantile::agent::testing {

// The first record with this message, or null.
inline const log::Record* FirstRecord(const std::vector<log::Record>& records,
                                      std::string_view message) {
  for (const log::Record& r : records) {
    if (r.message == message) return &r;
  }
  return nullptr;
}

// The text of the record's attribute: "<no line>" without a record, else
// log::AttrText's.
inline std::string AttrText(const log::Record* r, std::string_view key) {
  return r == nullptr ? "<no line>" : log::AttrText(*r, key);
}

}  // namespace korvantile::agent::testing
