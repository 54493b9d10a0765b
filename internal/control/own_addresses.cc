/*
 * Walks the system's interface address list once, turns each IPv4 or IPv6 entry into an Addr, and
 * keeps the publicly routable ones as sorted text.
 */
#include "internal/control/own_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/netaddr/routable.h"

namespace korvantile::control {

std::vector<std::string> OwnAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so this guards the family read below.
    if (i->ifa_addr == nullptr) continue;
    netaddr::Addr addr;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<uint8_t, 4> bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      addr = netaddr::Addr::FromV4Bytes(bytes);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      addr = netaddr::Addr::FromV6Bytes(bytes);
    } else {
      continue;
    }
    if (netaddr::IsPubliclyRoutable(addr)) out.push_back(addr.Unmap().ToString());
  }
  ::freeifaddrs(list);
  // Sorting makes the result independent of interface order; duplicates stay.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvantile::control
