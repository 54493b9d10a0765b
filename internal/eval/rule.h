// One internal rule of the evaluator: a configured rule under one of its
// thresholds, with its filters, its offender groups and its counters. Owned
// by the evaluator; used by its own files only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/eval/evaluator.h"
#include "internal/eval/group_table.h"
#include "internal/eval/sweep_levels.h"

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
  GroupTable groups;
  // No group's newest line is older than `oldest` (INT64_MAX: none). A
  // group's newest line only moves on, so the bound holds as groups are
  // made (Made) and changed; each walk of the sweep makes it exact, and a
  // sweep walks only the tables that may hold a group it takes.
  int64_t oldest = INT64_MAX;
  // The oldest newest line of the groups made since the sweep's walk of
  // this table began.
  int64_t made_oldest = INT64_MAX;
  // Which buckets of `groups` may hold a group to sweep.
  SweepLevels levels;
  RuleStats stats;
  // The internal rules of the same configured rule: [first, end) of rules_.
  size_t first_sibling = 0;
  size_t end_sibling = 0;

  WindowRule Window() const { return WindowRule{window, !distinct.empty()}; }
  // Notes a group made (or replaced) in a slot with its newest line at max_t.
  void Made(size_t slot, int64_t max_t) {
    oldest = std::min(oldest, max_t);
    made_oldest = std::min(made_oldest, max_t);
    levels.Note(groups.bucket_count(), slot, max_t, groups.layout());
  }
};

}  // namespace korvantile::eval
