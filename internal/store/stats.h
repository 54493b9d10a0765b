// Statistics over the sanctions at a moment: what is active now (Stats),
// what started lately (Activity), and the day boundaries Activity counts
// from (Midnight). Every count but Stats' historical_rows is over the rows
// whose enforced flag the view counts: enforced bans, or in a detect-only
// view the recorded-only decisions.
//
// Plain values; Midnight reads the process's time zone (TZ) through the C
// library and is safe from any thread that does not change TZ meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/store/time.h"

namespace korvantile::store {

struct Stats {
  int64_t active_total = 0;
  std::map<std::string, int64_t> active_by_origin;
  int64_t active_singles = 0;
  int64_t active_ranges = 0;
  int64_t historical_rows = 0;  // every row, whatever its state
  Time oldest_active_end{};     // zero when nothing is active
  Time newest_active_end{};
};

// Sanctions started since each moment.
struct Activity {
  int64_t last_hour = 0;
  int64_t last_24h = 0;
  int64_t last_7d = 0;
  int64_t today = 0;      // since local midnight
  int64_t today_utc = 0;  // since UTC midnight
};

enum class Zone { kLocal, kUTC };

// 00:00:00 of t's calendar day in the zone. Where a clock change skips
// midnight in the local zone, the first moment of the day that exists.
Time Midnight(Time t, Zone zone);

}  // namespace korvantile::store
