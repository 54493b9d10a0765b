/*
 * Walks the list getifaddrs allocates, copies the IPv4 and IPv6 addresses out of it into a vector,
 * skips other families, and frees the list before returning.
 */
#include "internal/agent/own_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace korvantile::agent {

errors::Result<std::vector<netaddr::Addr>> OwnAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return errors::Fail(errors::Error::FromErrno("getifaddrs", errno));
  std::vector<netaddr::Addr> out;
  for (const struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test must precede the sa_family
    // read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &in->sin_addr, 4);
      out.push_back(netaddr::Addr::FromV4Bytes(b));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr);
      std::array<uint8_t, 16> b{};
      // Only the 16 address bytes are taken, not the scope id, so one link-local address on two
      // interfaces gives two equal entries.
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      out.push_back(netaddr::Addr::FromV6Bytes(b).Unmap());
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace korvantile::agent
