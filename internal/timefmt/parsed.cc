/*
 * Turns civil fields into an instant, refusing those that name no real date or clock time.
 * ToTimeIn only picks an offset (the value's own, the one the zone's rules give for its date, or
 * the reference's) and leaves the checking to ToTime. ToTime checks each field's range before any
 * arithmetic and refuses an instant outside int64 nanoseconds last.
 */
#include "internal/timefmt/parsed.h"

#include <fmt/format.h>

#include "internal/timefmt/civil.h"
#include "internal/timefmt/instant.h"
#include "internal/timefmt/zone_rules.h"

namespace korvantile::timefmt {
namespace {

// "time 2023-02-29T00:00:00<what>", built only when a fault is reported.
errors::Error Refuse(const Parsed& p, std::string_view what) {
  return errors::Error(fmt::format("time {:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", p.year, p.month,
                                   p.day, p.hour, p.minute, p.second, what),
                       errors::Code::kInvalid);
}

}  // namespace

errors::Result<Time> Parsed::ToTime(int default_offset_seconds) const {
  if (month < 1 || month > 12) return errors::Fail(Refuse(*this, ": month out of range"));
  // Runs after the month check, so DaysInMonth is asked only about months 1 to 12.
  if (day < 1 || day > DaysInMonth(year, month))
    return errors::Fail(Refuse(*this, ": day out of range"));
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      nanosecond < 0 || nanosecond >= instant::kNanosPerSecond) {
    return errors::Fail(Refuse(*this, ": clock out of range"));
  }
  const int offset = has_offset ? offset_seconds : default_offset_seconds;
  const std::optional<int64_t> seconds =
      instant::UnixSeconds(year, month, day, hour, minute, second, offset);
  const std::optional<int64_t> nanos =
      seconds ? instant::UnixNanos(*seconds, nanosecond) : std::nullopt;
  if (!nanos) return errors::Fail(Refuse(*this, " is out of range"));
  return Time{*nanos, offset, zone};
}

errors::Result<Time> Parsed::ToTimeIn(const Time& ref) const {
  if (has_offset || ref.rules == nullptr) return ToTime(ref.offset_seconds);
  // Offset 0 gives the wall time as if at UTC, the form OffsetOfWall takes.
  const std::optional<int64_t> wall = instant::UnixSeconds(year, month, day, hour, minute, second, 0);
  if (!wall) return ToTime(ref.offset_seconds);  // refused there with the reason
  // In Berlin, 01:30 on 2026-03-29 gets 3600 even when ref is in summer time at 7200.
  return ToTime(ref.rules->OffsetOfWall(*wall).value_or(ref.offset_seconds));
}

}  // namespace korvantile::timefmt
