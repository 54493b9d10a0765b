// LayoutChunk is one run of a compiled Layout: a literal stretch of the
// layout text or one element of the reference-time notation. Only the layout code
// (Compile, Format, Parse) interprets chunks; others use Layout's queries.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>

namespace korvantile::timefmt {

// The elements of the notation, named by the reference text they match.
enum class Element : uint8_t {
  kLiteral,              // text that stands for itself
  kLongYear,             // 2006
  kYear,                 // 06
  kLongMonth,            // January
  kMonth,                // Jan
  kNumMonth,             // 1
  kZeroMonth,            // 01
  kLongWeekday,          // Monday
  kWeekday,              // Mon
  kDay,                  // 2
  kUnderDay,             // _2
  kZeroDay,              // 02
  kUnderYearDay,         // __2
  kZeroYearDay,          // 002
  kHour,                 // 15
  kHour12,               // 3
  kZeroHour12,           // 03
  kMinute,               // 4
  kZeroMinute,           // 04
  kSecond,               // 5
  kZeroSecond,           // 05
  kUpperPM,              // PM
  kLowerPM,              // pm
  kZoneName,             // MST
  kISOZone,              // Z0700
  kISOZoneSeconds,       // Z070000
  kISOZoneShort,         // Z07
  kISOZoneColon,         // Z07:00
  kISOZoneColonSeconds,  // Z07:00:00
  kNumZone,              // -0700
  kNumZoneSeconds,       // -070000
  kNumZoneShort,         // -07
  kNumZoneColon,         // -07:00
  kNumZoneColonSeconds,  // -07:00:00
  kFixedFraction,        // .000 or ,000 (digits fixed)
  kVariableFraction,     // .999 or ,999 (trailing zeros removed)
};

struct LayoutChunk {
  Element element = Element::kLiteral;
  // The chunk's bytes in the layout text (for a literal, its text).
  uint32_t begin = 0;
  uint32_t size = 0;
  // Fractions: the number of digits (1-9) and the separator written.
  uint8_t digits = 0;
  char separator = '.';
};

}  // namespace korvantile::timefmt
