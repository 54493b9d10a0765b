/*
 * Fills the two IPv6 widening settings from their keys, without checking the prefix length here.
 */
#include "config/fleet.h"

namespace korvantile::config {

void Fleet::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("ipv6_widen_to", &ipv6_widen_to)
      .Field("ipv6_widen_after", &ipv6_widen_after)
      .Run();
}

}  // namespace korvantile::config
