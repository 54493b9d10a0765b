// Whether an address is one that an abuse report can be about: anything but
// the unspecified addresses, the IPv4 broadcast address, loopback,
// multicast, link-local and private space (RFC 1918, RFC 4193). An
// IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
//
// A pure function: safe from any thread.
#pragma once

#include "internal/netaddr/addr.h"

namespace korvantile::netaddr {

// False for the invalid value too.
bool IsPubliclyRoutable(const Addr& addr);

}  // namespace korvantile::netaddr
