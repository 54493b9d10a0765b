// Thresholds is a rule's list of thresholds, any one of which fires it:
// written as one threshold ("5/10m") or a list of them ("[3/1m, 10/1h]").
//
// Contract: DecodeYAML takes a scalar as a list of one and a list item by
// item in written order; a blank item, an empty list and a mapping (the old
// set per level) are refused with messages beginning "line %d: ". The
// scaling of the points by the machine's level is not done here.
//
// A plain value: safe to share across threads.
#pragma once

#include <vector>

#include "config/threshold.h"
#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

struct Thresholds {
  std::vector<Threshold> any;

  // No threshold was written.
  bool IsZero() const { return any.empty(); }

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Thresholds&, const Thresholds&) = default;
};

}  // namespace korvantile::config
