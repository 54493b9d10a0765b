// Carver takes a fixed set of holes (the addresses a published list must
// never block) out of list entries at the cost of a binary search each:
// the holes are masked, sorted and merged once (a hole inside another one
// goes), so the holes an entry meets are found in O(log holes) and only
// those are subtracted. Carving a whole list costs O((entries + holes) log
// holes) instead of entries × holes.
//
// Immutable once built: safe across threads.
#pragma once

#include <vector>

#include "internal/netaddr/prefix.h"

namespace korvantile::feed {

class Carver {
 public:
  explicit Carver(std::vector<netaddr::Prefix> holes);

  // The entry minus the holes, as Subtract gives it; the entry itself, as
  // given, when no hole meets it.
  std::vector<netaddr::Prefix> Carve(const netaddr::Prefix& entry) const;
  // The holes, disjoint and in ascending order.
  const std::vector<netaddr::Prefix>& Holes() const { return holes_; }

 private:
  std::vector<netaddr::Prefix> holes_;
};

}  // namespace korvantile::feed
