/*
 * Cuts holes out of a prefix by halving it recursively. Subtract masks its input and drops invalid
 * holes; SubtractInto then keeps a piece no hole touches, discards one a hole covers, and splits
 * the rest. Going into the lower half first gives the ascending order.
 */
#include "internal/feed/subtract.h"

#include <array>

namespace korvantile::feed {
namespace {

// The address with the bit at `position` (0 = most significant) set.
netaddr::Addr FlipBit(const netaddr::Addr& addr, int position) {
  if (addr.Is4()) return netaddr::Addr::FromV4(addr.V4() | (0x80000000u >> position));
  std::array<uint8_t, 16> bytes = addr.As16();
  bytes[position / 8] |= static_cast<uint8_t>(0x80 >> (position % 8));
  return netaddr::Addr::FromV6Bytes(bytes);
}

void SubtractInto(const netaddr::Prefix& p, std::span<const netaddr::Prefix> holes,
                  std::vector<netaddr::Prefix>& out) {
  std::vector<netaddr::Prefix> noted;
  for (const auto& h : holes) {
    if (h.addr().Is4() != p.addr().Is4() || !h.Overlaps(p)) continue;
    if (h.bits() <= p.bits()) return;  // covers it all
    noted.push_back(h);
  }
  if (noted.empty()) {
    out.push_back(p);
    return;
  }
  // Each noted hole is longer than p, so p has a bit left to split on and the recursion ends.
  netaddr::Prefix lower = netaddr::Prefix::Make(p.addr(), p.bits() + 1);
  netaddr::Prefix upper = netaddr::Prefix::Make(FlipBit(p.addr(), p.bits()), p.bits() + 1);
  SubtractInto(lower, noted, out);
  SubtractInto(upper, noted, out);
}

}  // namespace

std::vector<netaddr::Prefix> Subtract(const netaddr::Prefix& prefix,
                                      std::span<const netaddr::Prefix> holes) {
  std::vector<netaddr::Prefix> masked;
  masked.reserve(holes.size());
  for (const auto& h : holes) {
    if (h.IsValid()) masked.push_back(h.Masked());
  }
  std::vector<netaddr::Prefix> out;
  if (!prefix.IsValid()) return out;
  // Masking matters: the lower half reuses the address as it stands, and FlipBit can only set a
  // bit.
  SubtractInto(prefix.Masked(), masked, out);
  return out;
}

}  // namespace korvantile::feed
