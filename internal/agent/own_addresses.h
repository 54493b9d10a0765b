// The machine's own interface addresses, which the decider never takes for
// offenders: every interface entry that carries an address with a network
// mask; an IPv4 address in IPv6 form is taken as IPv4.
//
// A plain function over getifaddrs; safe from any thread.
#pragma once

#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/addr.h"

namespace korvantile::agent {

errors::Result<std::vector<netaddr::Addr>> OwnAddresses();

}  // namespace korvantile::agent
