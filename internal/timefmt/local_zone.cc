// The machine's local time zone, through the C library.
#include <ctime>

#include "internal/timefmt/instant.h"
#include "internal/timefmt/timefmt.h"
#include "internal/timefmt/zone_rules.h"

namespace korvantile::timefmt {
namespace {

// localtime_r of a second count; false when the C library cannot tell.
bool LocalTm(int64_t unix_seconds, std::tm* tm) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  return localtime_r(&t, tm) != nullptr;
}

int64_t FloorSeconds(int64_t unix_nanos) {
  int64_t s = unix_nanos / instant::kNanosPerSecond;
  if (unix_nanos % instant::kNanosPerSecond < 0) --s;
  return s;
}

}  // namespace

int LocalOffsetSeconds(int64_t unix_seconds) {
  std::tm tm{};
  if (!LocalTm(unix_seconds, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Time InLocalZone(int64_t unix_nanos) {
  std::tm tm{};
  if (!LocalTm(FloorSeconds(unix_nanos), &tm)) return Time{unix_nanos, 0, "", &ZoneRules::Local()};
  return Time{unix_nanos, static_cast<int>(tm.tm_gmtoff), tm.tm_zone != nullptr ? tm.tm_zone : "",
              &ZoneRules::Local()};
}

}  // namespace korvantile::timefmt
