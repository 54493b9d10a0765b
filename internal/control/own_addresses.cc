#include "internal/control/own_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace korvantile::control {

bool IsPublicAddress(const netaddr::Addr& addr) {
  const netaddr::Addr a = addr.Unmap();
  if (!a.IsValid() || a.IsUnspecified() || a.IsLoopback()) return false;
  if (a.Is4()) {
    const uint32_t v = a.V4();
    const auto in = [v](uint32_t net, int bits) {
      return (v >> (32 - bits)) == (net >> (32 - bits));
    };
    return !(in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||  // private
             in(0xA9FE0000, 16) ||                                             // link-local
             in(0xE0000000, 4) ||                                              // multicast
             v == 0xFFFFFFFF);                                                 // broadcast
  }
  const std::array<uint8_t, 16> b = a.As16();
  if ((b[0] & 0xFE) == 0xFC) return false;                  // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // link-local fe80::/10
  if (b[0] == 0xFF) return false;                           // multicast
  return true;
}

std::vector<std::string> OwnAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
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
    if (IsPublicAddress(addr)) out.push_back(addr.Unmap().ToString());
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvantile::control
