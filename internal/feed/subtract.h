// Subtract takes holes out of a prefix: the prefix minus every address of
// the holes, as disjoint prefixes in ascending address order. Holes of the
// other family, or sharing no address with the prefix, change nothing; a
// hole that covers the prefix leaves nothing. Pure; safe across threads.
#pragma once

#include <span>
#include <vector>

#include "internal/netaddr/prefix.h"

namespace korvantile::feed {

std::vector<netaddr::Prefix> Subtract(const netaddr::Prefix& prefix,
                                      std::span<const netaddr::Prefix> holes);

}  // namespace korvantile::feed
