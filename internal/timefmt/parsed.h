// Parsed holds what reading a value by a Layout found: the civil fields, which
// of them the value carried, and the zone when one was read.
//
// Contract: fields that the layout does not carry keep their defaults (year
// 0, month and day 1, time 0). The hour is on the 24-hour clock (AM/PM
// already applied). A caller may fill in what is missing (e.g. the current
// year for a syslog stamp) and then call ToTime, which checks the date again.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>

#include "internal/errors/error.h"
#include "internal/timefmt/time.h"

namespace korvantile::timefmt {

struct Parsed {
  int64_t year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;

  bool has_year = false;    // a year element was read
  bool has_date = false;    // a year, month, day or day-of-year element was read
  bool has_zone = false;    // a zone element was read
  bool has_offset = false;  // offset_seconds is known from that zone
  int offset_seconds = 0;   // east of UTC, when has_offset
  std::string zone;         // the abbreviation read ("MST", "UTC"), if any

  // The instant: in offset_seconds when has_offset, else in
  // default_offset_seconds. Fails (kInvalid) when the day does not exist in
  // the month and year, or when the instant is outside the int64 nanosecond
  // range (years before 1678 or after 2262; a year of 0 is among them).
  errors::Result<Time> ToTime(int default_offset_seconds) const;
  // The same, a value without its own offset read in ref's zone: with the
  // offset ref's rules give for the value's own date and time when ref has
  // rules, else with ref's offset.
  errors::Result<Time> ToTimeIn(const Time& ref) const;
};

}  // namespace korvantile::timefmt
