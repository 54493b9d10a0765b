// GeoIPFiles is agent.yaml's geoip block: the paths of the country and AS
// databases, loaded by the agent when present. A plain record, decoded
// strictly from its mapping.
#pragma once

#include <string>

#include "internal/yaml/decode.h"

namespace korvantile::config {

struct GeoIPFiles {
  std::string country;  // country
  std::string asn;      // asn

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
