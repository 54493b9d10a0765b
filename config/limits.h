// Limits is agent.yaml's limits block: the agent's memory ceiling in bytes
// or as a share of the machine's memory; zero leaves it to the agent
// runtime. A plain record, decoded strictly from its mapping.
#pragma once

#include "config/size.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Limits {
  Size memory;  // memory

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
