// Offender keys: how a rule's `count` names one offender from a line's "ip"
// field. Under "ip" an IPv4 address counts alone and an IPv6 address by its
// /64 network; under "range:/N" by its network of N bits (capped at the
// address's length). Keys are kept as masked prefixes and written out only
// when they leave the evaluator: an IPv4 "ip" key as the address
// ("203.0.113.7"), every other key in prefix form ("2001:db8:1:2::/64",
// "198.51.100.0/24", "198.51.100.77/32"). Loopback and unspecified
// addresses, and values that are no address, give no key.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::eval {

struct KeyFunc {
  bool by_ip = true;  // "ip"; otherwise "range:/N"
  int bits = 0;       // N for a range

  // The key of a line's address text, or nothing when it has none.
  std::optional<netaddr::Prefix> Of(std::string_view ip) const;
  std::string Text(const netaddr::Prefix& key) const;
  // Reads a key as Text writes it (for Forget).
  std::optional<netaddr::Prefix> Parse(std::string_view text) const;

  friend bool operator==(const KeyFunc&, const KeyFunc&) = default;
};

// "ip" or "range:/N"; faults "invalid group_by %q" and "group_by %q is not
// evaluated yet (supported: ip, range:/N)".
errors::Result<KeyFunc> MakeKeyFunc(std::string_view count);

// The address of a value: IPv4-mapped IPv6 taken as IPv4, a zone dropped.
// `usable` refuses loopback and unspecified addresses.
std::optional<netaddr::Addr> ParseAddr(std::string_view value, bool usable);

}  // namespace korvantile::eval
