#include "internal/netaddr/routable.h"

#include <array>
#include <string_view>
#include <vector>

namespace korvantile::netaddr {
namespace {

// A block of addresses that are not internet clients.
struct Block {
  std::string_view text;
  // Addresses of a network of its own (a LAN behind the machine), which a
  // range may lie inside; the others (loopback, multicast, ...) are never
  // a client.
  bool network;
};

constexpr std::array kBlocks{
    Block{"0.0.0.0/8", false},         Block{"127.0.0.0/8", false},
    Block{"224.0.0.0/4", false},       Block{"255.255.255.255/32", false},
    Block{"10.0.0.0/8", true},         Block{"172.16.0.0/12", true},
    Block{"192.168.0.0/16", true},     Block{"100.64.0.0/10", true},
    Block{"169.254.0.0/16", true},     Block{"::/128", false},
    Block{"::1/128", false},           Block{"ff00::/8", false},
    // A wider IPv6 range that reaches into the mapped space holds private
    // IPv4 addresses in it; one inside it is judged as IPv4.
    Block{"::ffff:0:0/96", false},     Block{"fc00::/7", true},
    Block{"fe80::/10", true},
};

struct Parsed {
  Prefix prefix;
  bool network;
};

const std::vector<Parsed>& Blocks() {
  static const std::vector<Parsed> blocks = [] {
    std::vector<Parsed> out;
    for (const Block& b : kBlocks) out.push_back({*Prefix::Parse(b.text), b.network});
    return out;
  }();
  return blocks;
}

// The range with a mapped IPv6 range turned into the IPv4 one it carries.
Prefix Unmapped(const Prefix& range) {
  const Prefix p = range.Masked();
  const Addr a = p.addr();
  if (a.Is4() || !a.Is4In6() || p.bits() < 96) return p;
  return Prefix::Make(a.Unmap(), p.bits() - 96);
}

bool Inside(const Prefix& p, const Prefix& block) {
  return p.bits() >= block.bits() && block.Contains(p.addr());
}

}  // namespace

bool IsPubliclyRoutable(const Addr& addr) {
  if (!addr.IsValid()) return false;
  return IsPubliclyRoutable(Prefix::Make(addr, addr.BitLen()));
}

bool IsPubliclyRoutable(const Prefix& range) {
  if (!range.IsValid()) return false;
  const Prefix p = Unmapped(range);
  for (const Parsed& b : Blocks()) {
    if (b.prefix.Overlaps(p)) return false;
  }
  return true;
}

bool IsOneNetwork(const Prefix& range) {
  if (!range.IsValid()) return false;
  const Prefix p = Unmapped(range);
  for (const Parsed& b : Blocks()) {
    if (!b.prefix.Overlaps(p)) continue;
    return b.network && Inside(p, b.prefix);
  }
  return true;
}

}  // namespace korvantile::netaddr
