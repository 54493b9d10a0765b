#include "internal/timefmt/instant.h"

#include "internal/timefmt/civil.h"

namespace korvantile::timefmt::instant {

std::optional<int64_t> UnixSeconds(int64_t year, int month, int day, int hour, int minute,
                                   int second, int offset_seconds) {
  constexpr int64_t kMaxYear = 1'000'000'000;
  if (year > kMaxYear || year < -kMaxYear) return std::nullopt;
  const int64_t days = DaysFromCivil(year, month, day);
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

std::optional<int64_t> UnixNanos(int64_t seconds, int nanosecond) {
  // In the last partial second before the earliest instant, seconds * 10^9
  // alone leaves int64 although the sum fits: borrow one second first.
  int64_t fraction = nanosecond;
  if (seconds < 0 && fraction > 0) {
    ++seconds;
    fraction -= kNanosPerSecond;
  }
  int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos)) return std::nullopt;
  if (__builtin_add_overflow(nanos, fraction, &nanos)) return std::nullopt;
  return nanos;
}

}  // namespace korvantile::timefmt::instant
