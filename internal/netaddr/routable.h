// Whether an address, or every address of a range, is one that can be a
// client on the internet: anything but the unspecified addresses, "this
// network" (0.0.0.0/8), loopback, multicast, the IPv4 broadcast address,
// link-local, private (RFC 1918, RFC 4193) and shared (RFC 6598) space. An
// IPv4-mapped IPv6 address, or a range inside ::ffff:0:0/96, is judged as
// the IPv4 address or range it carries.
//
// A range is judged by every address it holds, not by its first one: a
// wide range such as 128.0.0.0/1 begins with a public address and holds
// 192.168.0.0/16 and 224.0.0.0/4.
//
// Pure functions: safe from any thread.
#pragma once

#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::netaddr {

// False for the invalid value too.
bool IsPubliclyRoutable(const Addr& addr);

// Every address of the range is publicly routable. False for the invalid
// value.
bool IsPubliclyRoutable(const Prefix& range);

// The range could be one offender: all of it publicly routable, or all of
// it inside one private, shared or link-local block (a network of its own
// behind the machine). False for a range reaching into loopback,
// unspecified, multicast or broadcast space, and for one that reaches from
// outside into private space, as 128.0.0.0/1 does.
bool IsOneNetwork(const Prefix& range);

}  // namespace korvantile::netaddr
