// Threshold is a number of points within a window of time, written like
// "5/10m" (five points within ten minutes) or "10/30d".
//
// Contract:
// - ParseThreshold cuts the text at its first "/"; the part before it,
//   blanks trimmed, is a whole number of at least 1 (a leading sign is
//   allowed); the part after it, blanks trimmed, is read by ParseDuration.
//   Faults: "invalid threshold %q (write e.g. 5/10m: five points within ten
//   minutes)", "invalid threshold %q: the count before the slash is a whole
//   number of at least 1", "invalid threshold %q: %v" (the window's fault).
// - String prints the points, "/" and FormatDuration of the window, so a
//   window written 24h prints as "5/1d".
//
// A plain value: safe to share across threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/duration.h"
#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

struct Threshold {
  int64_t points = 0;
  Duration window;

  std::string String() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Threshold&, const Threshold&) = default;
};

errors::Result<Threshold> ParseThreshold(std::string_view text);

}  // namespace korvantile::config
