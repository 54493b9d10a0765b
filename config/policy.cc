/*
 * Maps a policy's YAML keys to its fields, where memory fills decay; file, line and dir are no
 * keys and stay untouched.
 */
#include "config/policy.h"

namespace korvantile::config {

void Policy::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("policy", &name)
      .Field("durations", &durations)
      .Field("ports", &ports)
      .Field("memory", &decay)
      .Field("duration_start", &duration_start)
      .Field("reputation", &reputation)
      .Field("tighten", &tighten)
      .Run();
}

}  // namespace korvantile::config
