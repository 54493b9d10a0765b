// Caps records the optional abilities of the local nftables that the
// agent's scripts use when they are there.
#pragma once

namespace korvantile::nft {

struct Caps {
  // The kernel takes "gc-interval 1h" in a set declaration; every ban set is
  // then declared with it.
  bool gc_interval = true;
  // nft takes the element verb "destroy" (a removal that is no error when the
  // element is absent); removals then use it instead of "delete".
  bool destroy = true;
  // The kernel takes interval sets of address and port with time-outs; the
  // table then holds ranges limited to ports in sets of their own. Without
  // it such a range blocks every port.
  bool range_ports = true;

  friend bool operator==(const Caps&, const Caps&) = default;
};

}  // namespace korvantile::nft
