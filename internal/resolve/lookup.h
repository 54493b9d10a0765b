// LookupHost finds the IPv4 and IPv6 addresses of a host name the way the
// machine resolves names (its name service: hosts file, DNS, ...), through
// the program "getent ahosts" found in the absolute directories of the
// search path, run with a fixed, minimal environment. A lookup that has
// not ended within the time limit, or when stop is requested, is killed
// and gives nothing, as does a name that does not resolve, a program that
// cannot run, and a text that is not a host name (letters, digits, ".",
// "-", "_", not beginning with "-"; an address literal also passes). Each
// address comes once, in the resolver's order; an address literal comes
// back as itself.
//
// The resolver runs in a process of its own, so a lookup never outlives its
// limit and leaves no task behind. Safe from any thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string_view>
#include <vector>

#include "internal/netaddr/addr.h"

namespace korvantile::resolve {

std::vector<netaddr::Addr> LookupHost(std::string_view host, std::chrono::milliseconds limit,
                                      std::stop_token stop = {});

}  // namespace korvantile::resolve
