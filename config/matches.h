// Matches is a rule's parser list: one parser name, or a list of entries
// that name parsers or write expressions, each with its weight.
//
// Contract: DecodeYAML takes a scalar as one entry of weight 1 and a list as
// one entry per item (a scalar item names a parser with weight 1, a mapping
// item sets MatchEntry's keys); every entry whose weight is 0 then gets 1,
// negative weights stay. A fault in an item is reported as "line %d: match
// entries are {parser: <name>, weight: <n>}: %v" with the list's line; a
// mapping and empty names are refused. Faults begin "line %d: ".
//
// A plain value: safe to share across threads.
#pragma once

#include <cstddef>
#include <vector>

#include "config/match_entry.h"
#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

struct Matches {
  std::vector<MatchEntry> items;

  errors::Status DecodeYAML(const yaml::Node& node);

  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }

  friend bool operator==(const Matches&, const Matches&) = default;
};

}  // namespace korvantile::config
