// Writing and reading times by a Layout, and the RFC 3339 forms the system's
// text files and messages use.
//
// Format writes t in its own offset. Parse reads a whole value; besides the
// layout's own elements it accepts a fraction of a second right after a
// seconds element even when the layout has none, and a run of blanks in the
// layout matches one or more blanks in the value, or its end. Month and
// weekday names are matched without regard to letter case. Faults
// (errors::Code::kInvalid):
//   parsing time "<value>" as "<layout>": cannot parse "<rest>" as "<element>"
//   parsing time "<value>": <field> out of range
//   parsing time "<value>": extra text: "<rest>"
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/timefmt/civil.h"
#include "internal/timefmt/layout.h"
#include "internal/timefmt/parsed.h"
#include "internal/timefmt/time.h"

namespace korvantile::timefmt {

// The layout of RFC 3339 with an optional fraction when formatting.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

std::string Format(const Layout& layout, const Time& t);
// Appends to *out instead of building a new string.
void AppendFormat(std::string* out, const Layout& layout, const Time& t);

errors::Result<Parsed> Parse(const Layout& layout, std::string_view value);

// RFC 3339 in UTC with whole seconds: "2026-08-14T18:00:00Z".
std::string FormatRFC3339(int64_t unix_seconds);
// RFC 3339 in t's offset with the fraction's trailing zeros removed:
// "2026-08-14T20:00:00.5+02:00", "2026-08-14T18:00:00Z".
std::string FormatRFC3339Nano(const Time& t);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" strictly ('t' and
// 'z' accepted too). The Time keeps the offset read and an empty zone.
errors::Result<Time> ParseRFC3339(std::string_view value);
// The same grammar read to whole Unix seconds (the fraction dropped), for
// stored times; unlike Time it has no 1678-2262 limit (years 0000-9999).
errors::Result<int64_t> ParseRFC3339Seconds(std::string_view value);

// The offset east of UTC of the machine's local zone at that moment
// (localtime_r); 0 when it cannot be told.
int LocalOffsetSeconds(int64_t unix_seconds);
// The moment in the machine's local zone, with its offset and abbreviation,
// and the zone's rules (ZoneRules::Local) for stamps of other dates.
Time InLocalZone(int64_t unix_nanos);

}  // namespace korvantile::timefmt
