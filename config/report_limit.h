// ReportLimit is the daily allowance of abuse reports: a whole number of
// reports a day, or "auto" (also "max") for the service's own figure.
//
// Contract: DecodeYAML reads the scalar's text: "auto" or "max" in any
// letter case set is_auto; otherwise a decimal whole number of at least 0
// (a leading sign allowed) sets n; anything else, a list or a mapping too,
// is refused with "line %d: daily_limit must be a whole number of reports a
// day, or \"auto\"". A written 0 counts as not set.
//
// A plain value: safe to share across threads.
#pragma once

#include <cstdint>
#include <string>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

struct ReportLimit {
  int64_t n = 0;
  bool is_auto = false;

  // An allowance was given: auto, or at least one report a day.
  bool Set() const { return is_auto || n >= 1; }
  // "auto", or n in decimal.
  std::string String() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const ReportLimit&, const ReportLimit&) = default;
};

}  // namespace korvantile::config
