// This machine's public addresses, as the link reports them to the
// controller: global unicast addresses of its interfaces that are neither
// private (RFC 1918, RFC 4193), loopback nor link-local, IPv4-mapped ones
// taken as IPv4, in canonical text without prefix length, sorted.
//
// Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/netaddr/addr.h"

namespace korvantile::control {

// The interfaces' publicly routable addresses (netaddr::IsPubliclyRoutable);
// empty when they cannot be listed.
std::vector<std::string> OwnAddresses();

}  // namespace korvantile::control
