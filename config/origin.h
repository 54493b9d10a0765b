// Origin is where an offender comes from, as a trust entry names it: a
// country ("FR"), an autonomous system ("AS3215") or an address range
// ("198.51.100.0/24"), all parsed from one text form.
//
// Contract:
// - ParseOrigin tries, in order: two capital letters (a country, kept as
//   written); "AS" in either letter case and digits (value "AS" and the
//   digits as written); a range in CIDR notation (value with the host bits
//   cleared, in canonical text); a single address (value with "/32" or
//   "/128", any IPv6 zone dropped). Anything else is refused with "invalid
//   origin %q (...)".
// - DecodeYAML reads a scalar as text; its faults begin "line %d: ".
//
// A plain value: safe to share across threads.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

enum class OriginKind { kNone, kCountry, kAsn, kRange };

// "country", "asn", "range", or "" for kNone.
std::string_view OriginKindName(OriginKind kind);

struct Origin {
  OriginKind kind = OriginKind::kNone;
  std::string value;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Origin&, const Origin&) = default;
};

errors::Result<Origin> ParseOrigin(std::string_view text);

}  // namespace korvantile::config
