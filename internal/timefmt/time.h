// Time is an instant together with the offset and zone abbreviation it is
// shown in, as layouts write and read it.
//
// Contract: unix_nanos is nanoseconds since 1970-01-01T00:00:00Z (so years
// 1678 to 2262); offset_seconds is east of UTC (+7200 for +02:00); zone is
// the abbreviation to print for the "MST" element, empty when none is known
// (then offset 0 prints "UTC" and others a numeric "+hhmm"). rules, when
// set, are the zone's rules for other dates: a stamp without a zone read
// against this time takes the offset of its own date from them (see
// ZoneRules); without them offset_seconds holds for every date.
//
// Thread safety: a plain value; the rules it points to live as long as the
// process and are safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace korvantile::timefmt {

class ZoneRules;

struct Time {
  int64_t unix_nanos = 0;
  int offset_seconds = 0;
  std::string zone;
  const ZoneRules* rules = nullptr;

  bool operator==(const Time&) const = default;
};

}  // namespace korvantile::timefmt
