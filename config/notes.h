// Notes is a list of sentences, as a rule's `about` writes its `requires`
// and `beware`: one sentence or a list of them.
//
// Contract: DecodeYAML keeps a scalar as one sentence when it holds anything
// but white space, and a list's scalar items that do, as written and in
// order; a mapping (or a list holding one) is refused with a message
// beginning "line %d: ".
//
// A plain value: safe to share across threads.
#pragma once

#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

struct Notes {
  std::vector<std::string> items;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Notes&, const Notes&) = default;
};

}  // namespace korvantile::config
