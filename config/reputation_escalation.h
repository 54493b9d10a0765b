// ReputationEscalation is a policy's reputation block: a longer ban above an
// abuse confidence score. Carried in the record; nothing acts on it yet. A
// plain record, decoded strictly from its mapping.
#pragma once

#include "config/duration.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct ReputationEscalation {
  int above = 0;      // above: a confidence score, 1 to 100
  Duration duration;  // duration

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
