// Addr is one IP address: IPv4, IPv6, or the invalid zero value.
//
// Parse accepts IPv4 in dotted decimal (exactly four parts, each 0..255, no
// leading zeros) and IPv6 in every RFC 4291 text form, including "::" and a
// dotted IPv4 in the last 32 bits; a zone ("fe80::1%eth0") is accepted and
// dropped. ToString prints IPv4 dotted and IPv6 in RFC 5952 form (lower case,
// longest run of two or more zero groups as "::", the first on a tie);
// IPv4-mapped addresses print as "::ffff:a.b.c.d", every other IPv6 address
// in hex groups only.
//
// Ordering: the invalid value first, then IPv4, then IPv6, each by bytes.
// Addr is a small immutable value; it is safe to share across threads.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::netaddr {

class Addr {
 public:
  // The invalid value: neither IPv4 nor IPv6.
  Addr() = default;

  // Parses an address; fault (kInvalid) `invalid address "<text>"`.
  static errors::Result<Addr> Parse(std::string_view text);
  // An IPv4 address from its value in host order (1.2.3.4 is 0x01020304).
  static Addr FromV4(uint32_t v4);
  static Addr FromV4Bytes(const std::array<uint8_t, 4>& bytes);
  static Addr FromV6Bytes(const std::array<uint8_t, 16>& bytes);

  bool IsValid() const { return family_ != Family::kNone; }
  bool Is4() const { return family_ == Family::kV4; }
  bool Is6() const { return family_ == Family::kV6; }
  // An IPv6 address in ::ffff:0:0/96.
  bool Is4In6() const;
  // The IPv4 address inside a 4-in-6 address; any other address unchanged.
  Addr Unmap() const;
  // 32 for IPv4, 128 for IPv6, 0 for the invalid value.
  int BitLen() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;

  // The 16-byte form; IPv4 comes back as its 4-in-6 mapping.
  std::array<uint8_t, 16> As16() const;
  // The IPv4 value in host order; 0 unless Is4().
  uint32_t V4() const;

  // Canonical text; "invalid IP" for the invalid value.
  std::string ToString() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  enum class Family : uint8_t { kNone = 0, kV4 = 1, kV6 = 2 };

  // Bytes in network order; an IPv4 address uses the last four.
  std::array<uint8_t, 16> bytes_{};
  Family family_ = Family::kNone;

  friend struct std::hash<Addr>;
};

}  // namespace korvantile::netaddr

template <>
struct std::hash<korvantile::netaddr::Addr> {
  std::size_t operator()(const korvantile::netaddr::Addr& a) const noexcept;
};
