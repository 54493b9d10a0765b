// Conversions between the decider's clock (Unix nanoseconds, as the
// evaluator counts) and the whole Unix seconds of sanctions and exemption
// ends, which may lie far beyond the nanosecond range (year 9999). Every
// comparison is made in seconds so that no far end is ever multiplied into
// nanoseconds.
#pragma once

#include <cstdint>
#include <limits>

namespace korvantile::sanction {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Rounded toward minus infinity.
inline int64_t FloorSeconds(int64_t ns) {
  int64_t s = ns / kNanosPerSecond;
  if (ns % kNanosPerSecond < 0) --s;
  return s;
}

// Rounded toward plus infinity.
inline int64_t CeilSeconds(int64_t ns) {
  int64_t s = ns / kNanosPerSecond;
  if (ns % kNanosPerSecond > 0) ++s;
  return s;
}

// Whether the whole second `s` lies strictly after the instant `now_ns`.
inline bool SecondAfter(int64_t s, int64_t now_ns) { return s > FloorSeconds(now_ns); }

// s plus the whole seconds of a span, saturated.
inline int64_t AddSpan(int64_t s, int64_t span_ns) {
  const int64_t add = span_ns / kNanosPerSecond;
  if (add > 0 && s > std::numeric_limits<int64_t>::max() - add) {
    return std::numeric_limits<int64_t>::max();
  }
  if (add < 0 && s < std::numeric_limits<int64_t>::min() - add) {
    return std::numeric_limits<int64_t>::min();
  }
  return s + add;
}

// now minus a span, saturated.
inline int64_t SubNanos(int64_t now_ns, int64_t span_ns) {
  if (span_ns > 0 && now_ns < std::numeric_limits<int64_t>::min() + span_ns) {
    return std::numeric_limits<int64_t>::min();
  }
  return now_ns - span_ns;
}

}  // namespace korvantile::sanction
