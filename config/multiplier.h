// Multiplier is a factor written like "3x", "1.5x" or "0.5x": how many times
// more points a trusted origin needs, or how much a policy tightens.
//
// Contract: DecodeYAML takes a scalar matching "^(\d+(?:\.\d+)?)x$" (a
// lower-case x, no blank) whose number is finite and above 0; its faults
// begin "line %d: ". What range a key allows beyond that is the key's own
// check. Scale multiplies a point count without ever overflowing.
//
// A plain value: safe to share across threads.
#pragma once

#include <cstdint>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

struct Multiplier {
  double value = 0;

  // points x value rounded up to a whole number, saturated at the int64
  // range (a huge factor gives INT64_MAX, never undefined behaviour).
  int64_t Scale(int64_t points) const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Multiplier&, const Multiplier&) = default;
};

}  // namespace korvantile::config
