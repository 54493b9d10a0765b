// Conversions between civil fields and instant counts shared by Parsed and
// the RFC 3339 reader (internal to the timefmt package).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

namespace korvantile::timefmt::instant {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Unix seconds of a checked civil date and time at offset_seconds east of
// UTC; the year must be within +-10^9 (beyond that the day count could
// overflow) or nullopt is returned.
std::optional<int64_t> UnixSeconds(int64_t year, int month, int day, int hour, int minute,
                                   int second, int offset_seconds);

// seconds * 10^9 + nanosecond, or nullopt when that leaves int64.
std::optional<int64_t> UnixNanos(int64_t seconds, int nanosecond);

}  // namespace korvantile::timefmt::instant
