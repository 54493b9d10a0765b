#include "internal/timefmt/zone_rules.h"

#include <ctime>

namespace korvantile::timefmt {
namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
// A slot holds the hour (biased to stay positive) above kOffsetBits bits
// of the offset (biased likewise); no zone's offset reaches 2^17 seconds
// (36 hours), and no hour of a time in nanoseconds reaches 2^40.
constexpr int kOffsetBits = 18;
constexpr int64_t kOffsetBias = int64_t{1} << (kOffsetBits - 1);
constexpr int64_t kHourBias = int64_t{1} << 40;

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }

// The offset in force at a Unix second.
std::optional<int> OffsetAt(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return static_cast<int>(tm.tm_gmtoff);
}

// The offset to read one wall time with. The offsets a day before and a day
// after are the two candidates (a zone changes at most once within two
// days); a candidate fits when the instant it gives has that offset.
std::optional<int> Resolve(int64_t wall) {
  const std::optional<int> before = OffsetAt(wall - kDay);
  const std::optional<int> after = OffsetAt(wall + kDay);
  if (!before || !after) return std::nullopt;
  if (*before == *after) return before;
  const bool before_fits = OffsetAt(wall - *before) == before;
  const bool after_fits = OffsetAt(wall - *after) == after;
  if (before_fits && after_fits) return wall - *before <= wall - *after ? before : after;
  if (after_fits) return after;
  return before;  // fits, or the wall time lies in the gap of a change forward
}

uint64_t Pack(int64_t hour, int offset) {
  return static_cast<uint64_t>(hour + kHourBias) << kOffsetBits |
         static_cast<uint64_t>(offset + kOffsetBias);
}

}  // namespace

const ZoneRules& ZoneRules::Local() {
  static const ZoneRules rules;
  return rules;
}

std::optional<int> ZoneRules::OffsetOfWall(int64_t wall_seconds) const {
  const int64_t hour = FloorDiv(wall_seconds, kHour);
  const bool cacheable = hour > -kHourBias && hour < kHourBias;
  std::atomic<uint64_t>& slot = hours_[static_cast<uint64_t>(hour) % kSlots];
  if (cacheable) {
    const uint64_t held = slot.load(std::memory_order_relaxed);
    if (held != 0 && held >> kOffsetBits == static_cast<uint64_t>(hour + kHourBias)) {
      return static_cast<int>(static_cast<int64_t>(held & ((uint64_t{1} << kOffsetBits) - 1)) -
                              kOffsetBias);
    }
  }
  const std::optional<int> first = Resolve(hour * kHour);
  const std::optional<int> last = Resolve(hour * kHour + kHour - 1);
  if (!first || !last || *first != *last) return Resolve(wall_seconds);
  if (cacheable && *first > -kOffsetBias && *first < kOffsetBias) {
    slot.store(Pack(hour, *first), std::memory_order_relaxed);
  }
  return first;
}

}  // namespace korvantile::timefmt
