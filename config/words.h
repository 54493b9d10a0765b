// Words is a list of words, as a rule writes its countries, ASNs, targets
// and paths: a list, or one text of words separated by commas and blanks.
//
// Contract: DecodeYAML splits a scalar at every comma, blank and tab and
// drops the empty pieces ("FR, MA" and "FR,,MA" give FR and MA); a list's
// items are taken as written, neither split nor trimmed, empty ones
// included. A mapping (or a list holding a collection) is refused with a
// message beginning "line %d: ".
//
// A plain value: safe to share across threads.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

struct Words {
  std::vector<std::string> items;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Words&, const Words&) = default;
};

}  // namespace korvantile::config
