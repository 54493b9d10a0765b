// The standard text of a span of time, as a signed count of nanoseconds.
//
// Grammar read by Parse: an optional sign, then either "0" alone, or one or
// more <number><unit> pairs run together, where a number is decimal digits
// with an optional fraction (".5", "1.", "1.5") and a unit is one of "ns",
// "us", "µs" (U+00B5), "μs" (U+03BC), "ms", "s", "m", "h": "1h30m", "1.5s",
// "-1m". Fractions are computed exactly (truncated toward zero to whole
// nanoseconds); a value outside the int64 nanosecond range is refused, never
// wrapped. Faults carry errors::Code::kInvalid:
//   invalid duration "<text>"
//   missing unit in duration "<text>"
//   unknown unit "<unit>" in duration "<text>"
//
// Format writes the text Parse reads back to the same value: "0s"; under a
// second in ms, µs or ns ("500ms", "1.5ms", "2µs", "7ns"); otherwise hours,
// minutes and seconds with the leading zero units left out ("1h30m0s",
// "2m3.5s", "45s"); a leading "-" for negative spans.
//
// Compact writes the short form of a log attribute, in whole units: "1m30s"
// from a minute on, "59s" from a second, "250ms" below.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::duration {

// Units in nanoseconds.
inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// Reads a standard duration text (see above).
errors::Result<int64_t> Parse(std::string_view text);

// The standard text of ns (see above).
std::string Format(int64_t ns);

// The short text of ns (see above).
std::string Compact(int64_t ns);

}  // namespace korvantile::duration
