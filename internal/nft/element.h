// Element is one set element of the agent's table to add or remove: a
// prefix, the ports it is limited to and its time to live in the kernel.
// Every element the agent decides is expressible: ranges limited to ports
// have sets of their own, or block every port where the kernel lacks those
// (script.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/netaddr/prefix.h"

namespace korvantile::nft {

struct Element {
  netaddr::Prefix prefix;           // a single address has the full length
  std::vector<uint16_t> ports;      // empty: every port
  std::chrono::nanoseconds ttl{0};  // ignored when removing
  // An addition the kernel may already hold with another time-out: it is
  // removed and added again, so the kernel's time-out becomes this one (an
  // element added again keeps its old time-out on many kernels).
  bool replace = false;
};

}  // namespace korvantile::nft
