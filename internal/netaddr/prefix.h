// Prefix is an IP network: an Addr and a prefix length in bits.
//
// Parse reads "addr/len": len in decimal digits only (no sign, no leading
// zeros except "0" itself), 0..32 for IPv4 and 0..128 for IPv6; a zone on the
// address is dropped. The address is kept as written (host bits included);
// Masked() clears them. Contains and Overlaps never match across families.
//
// Ordering: by address, then by length. Prefix is a small immutable value;
// it is safe to share across threads.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/netaddr/addr.h"

namespace korvantile::netaddr {

class Prefix {
 public:
  // The invalid value: no address, length 0.
  Prefix() = default;

  // Parses "addr/len"; fault (kInvalid) `invalid prefix "<text>"`.
  static errors::Result<Prefix> Parse(std::string_view text);
  // A prefix of `addr` and `bits`; bits is clamped to 0..addr.BitLen().
  static Prefix Make(Addr addr, int bits);

  Addr addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid(); }
  // Whether the prefix covers exactly one address (/32 or /128).
  bool IsSingleIP() const;

  // The same prefix with every host bit cleared.
  Prefix Masked() const;
  // Whether `a` is of the same family and inside the network.
  bool Contains(Addr a) const;
  // Whether the two networks share any address (same family only).
  bool Overlaps(const Prefix& other) const;
  // The highest address of the network.
  Addr Last() const;

  // "addr/len" with the address in canonical text.
  std::string ToString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend std::strong_ordering operator<=>(const Prefix& a, const Prefix& b);

 private:
  Addr addr_;
  int bits_ = 0;
};

}  // namespace korvantile::netaddr

template <>
struct std::hash<korvantile::netaddr::Prefix> {
  std::size_t operator()(const korvantile::netaddr::Prefix& p) const noexcept;
};
