// MatchEntry is one entry of a rule's parser list: the name of a parser, or
// an expression of the rule's own (regex with its prefilter), with the
// weight each matching line adds.
//
// Contract: DecodeYAML takes a scalar as a parser name and a mapping by its
// six keys (parser, weight, weight_field, regex, prefilter, prefilter_any);
// other keys are passed over without a fault. Faults begin "line %d: ". The
// weight is left as written (0 when not written); the list around the entry
// gives a weight of 0 the value 1.
//
// A plain value: safe to share across threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

struct MatchEntry {
  std::string parser;                      // key parser
  int64_t weight = 0;                      // key weight
  std::string weight_field;                // key weight_field
  std::string pattern;                     // key regex
  std::string prefilter;                   // key prefilter
  std::vector<std::string> prefilter_any;  // key prefilter_any

  // The entry writes an expression of its own instead of naming a parser.
  bool Inline() const { return !pattern.empty(); }

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const MatchEntry&, const MatchEntry&) = default;
};

}  // namespace korvantile::config
