// Fleet is fleet.yaml of the controller's bundle: when IPv6 bans are widened
// to an enclosing prefix. No defaults; nothing validated beyond the
// grammars. A plain record, decoded strictly from its mapping.
#pragma once

#include "config/threshold.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Fleet {
  int ipv6_widen_to = 0;       // ipv6_widen_to: 56 or 48 act
  Threshold ipv6_widen_after;  // ipv6_widen_after

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
