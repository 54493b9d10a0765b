#include "internal/netaddr/routable.h"

#include <array>
#include <cstdint>

namespace korvantile::netaddr {

bool IsPubliclyRoutable(const Addr& addr) {
  const Addr a = addr.Unmap();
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
  if (b[0] == 0xFF) return false;                           // multicast ff00::/8
  return true;
}

}  // namespace korvantile::netaddr
