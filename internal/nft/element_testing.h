// An element of the agent's sets from its prefix text, for tests; a text
// that does not parse gives the zero prefix. Test-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/netaddr/prefix.h"
#include "internal/nft/element.h"

namespace korvantile::nft::testing {

inline Element E(std::string_view prefix, std::vector<uint16_t> ports = {},
                 std::chrono::nanoseconds ttl = std::chrono::hours(1)) {
  auto p = netaddr::Prefix::Parse(prefix);
  return Element{p ? *p : netaddr::Prefix(), std::move(ports), ttl};
}

}  // namespace korvantile::nft::testing
