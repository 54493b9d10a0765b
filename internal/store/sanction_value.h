// Sanction values: the one canonical text form of an IP prefix that names the
// target of every ban, exemption lookup, fleet sanction and list entry.
//
// A canonical value is masked (no host bits), IPv4 whenever it denotes IPv4
// space (IPv4-mapped IPv6 prefixes become the IPv4 prefix they cover), carries
// no zone, and prints as address/length with the address in its standard
// text (RFC 5952 for IPv6). A single address is /32 (IPv4) or /128 (IPv6);
// every other value, an IPv6 /32 included, is a range. Stored values are
// canonical, so SQL can tell singles from ranges by text alone.
//
// Pure functions of their arguments: safe across threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::store {

// The canonical prefix of an address ("192.0.2.7", "fe80::1%eth0") or a range
// ("192.0.2.0/24"). No blanks are trimmed; a range carries no zone. Fault
// (kInvalid): `"<text>" is not an address or a range`, or Canonical's.
errors::Result<netaddr::Prefix> ParseValue(std::string_view text);

// The canonical form of a prefix computed elsewhere. Faults (kInvalid):
// "invalid value" for a prefix without an address; "<prefix>: a range across
// the IPv4-mapped space is not enforceable" for a mapped prefix below /96.
errors::Result<netaddr::Prefix> Canonical(const netaddr::Prefix& prefix);

// The network around a single address: its /24 (IPv4) or /64 (IPv6) in
// canonical text; "" for a range or an invalid prefix.
std::string BucketOf(const netaddr::Prefix& prefix);

// Whether a stored (canonical) value text names a range: it is a single
// address when it ends in "/128", or in "/32" without any colon.
bool IsRange(std::string_view value);

// Spans of value texts, each [low, high) in byte order, that hold the
// canonical text of every value lying inside the canonical range (and
// texts of other values beside, which a caller tells apart by parsing):
// an IPv4 range gives the texts that begin with its whole octets, at most
// 256 spans; an IPv6 range whose leading whole groups are all non-zero
// gives the one span of texts that begin with those groups, since the
// zeros a text compresses then lie after them. nullopt when no span can be
// told (an IPv6 range shorter than one group, or with a zero among its
// leading groups): every value must then be looked at. Empty for a single
// address, which holds nothing but itself.
using TextSpan = std::pair<std::string, std::string>;
std::optional<std::vector<TextSpan>> TextSpansWithin(const netaddr::Prefix& range);

}  // namespace korvantile::store
