// One internal rule of the evaluator: a configured rule under one of its
// thresholds, with its filters, its offender groups and its counters. Owned
// by the evaluator; used by its own files only.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "internal/eval/evaluator.h"

namespace korvantile::eval {

struct Evaluator::Rule {
  std::string name;
  std::string id;
  config::Threshold threshold;
  std::string threshold_str;
  bool enforce = false;
  int64_t window = 0;
  int64_t count = 0;
  bool non_monotone = false;
  std::string distinct;
  KeyFunc key;
  std::shared_ptr<const OriginFilter> origin;
  std::shared_ptr<const TargetFilter> target;
  std::shared_ptr<const PathFilter> paths;
  std::unordered_map<netaddr::Prefix, Group> groups;
  RuleStats stats;
  // The internal rules of the same configured rule: [first, end) of rules_.
  size_t first_sibling = 0;
  size_t end_sibling = 0;

  WindowRule Window() const { return WindowRule{window, !distinct.empty()}; }
};

}  // namespace korvantile::eval
