// Hook is one entry of agent.yaml's hooks: a URL that receives a post for
// every new ban, and the time allowed for one post (zero leaves it to the
// hook sender). A plain record, decoded strictly from its mapping.
#pragma once

#include <string>

#include "config/duration.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Hook {
  std::string url;   // url
  Duration timeout;  // timeout

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
