// ZoneRules reads wall-clock times of the machine's local time zone (TZ, or
// /etc/localtime, as the C library reads it) date by date: the offset to
// read a stamp without a zone with is the one in force at that wall time on
// that date, not the offset of the moment it is read.
//
// Contract: a wall time is given as the seconds since 1970-01-01 of its
// civil date and time taken as if at UTC. In the hour repeated when the
// clocks go back, the earlier reading (the offset before the change) is
// taken; a wall time in the gap when they go forward (which no clock
// showed) is read with the offset before the change, so 02:30 on a spring
// day of Berlin reads as 01:30Z, as 03:30 summer time. The answer of each
// wall-clock hour whose offset is one throughout is cached (256 hours, by
// the hour), so a line costs a lookup and no allocation; the hour of a
// change within the hour is worked out at every call. The cache belongs
// to the object: after TZ changes, a new object reads the new zone.
//
// Thread safety: safe from any thread (the cache's slots are atomic; the C
// library's localtime_r has its own lock).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace korvantile::timefmt {

class ZoneRules {
 public:
  ZoneRules() = default;
  ZoneRules(const ZoneRules&) = delete;
  ZoneRules& operator=(const ZoneRules&) = delete;

  // The rules of the machine's local zone, for the whole process.
  static const ZoneRules& Local();

  // The offset east of UTC to read the wall time with; nullopt when the C
  // library cannot tell (a time far out of its range).
  std::optional<int> OffsetOfWall(int64_t wall_seconds) const;

 private:
  static constexpr size_t kSlots = 256;

  mutable std::array<std::atomic<uint64_t>, kSlots> hours_{};  // 0: empty
};

}  // namespace korvantile::timefmt
