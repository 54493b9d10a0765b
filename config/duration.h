// Duration is a span of time as the configuration writes it: the standard
// duration text ("90s", "1h30m", "1.5h") or a whole number of days or weeks
// ("30d", "4w"). Durations is a list of them (a policy's ladder).
//
// Contract:
// - ParseDuration accepts only spans above zero; a day is 86400 s and a
//   week 604800 s, and a count whose span does not fit the signed 64-bit
//   nanosecond range is refused, never wrapped (at most 106751d or 15250w).
//   Faults: "invalid duration %q" (days or weeks with a bad count) and
//   "invalid duration %q (write 30s, 10m, 2h, 30d or 4w)" (anything else).
// - FormatDuration prints whole days as "7d", other whole seconds as their
//   non-zero hours, minutes and seconds ("36h", "1h1s"), and anything else
//   (zero, negative, a fraction of a second) in the standard text ("0s",
//   "1.5s", "-5m0s").
// - DecodeYAML reads any scalar as text; its faults begin "line %d: ".
//   Durations refuses a blank list item as the empty text.
//
// Plain values and pure functions: safe to share and call from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

// Units beyond the standard text's hours.
inline constexpr int64_t kDay = 86400LL * 1000 * 1000 * 1000;
inline constexpr int64_t kWeek = 7 * kDay;

struct Duration {
  int64_t ns = 0;  // signed count of nanoseconds

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// A list of durations in written order; a scalar decodes as a list of one.
struct Durations {
  std::vector<Duration> items;

  errors::Status DecodeYAML(const yaml::Node& node);

  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }

  friend bool operator==(const Durations&, const Durations&) = default;
};

errors::Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace korvantile::config
