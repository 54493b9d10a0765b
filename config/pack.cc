/*
 * Maps a pack's YAML keys to its fields; file and line are no keys and keep their values.
 */
#include "config/pack.h"

namespace korvantile::config {

void Pack::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("pack", &name)
      .Field("description", &description)
      .Field("rules", &rules)
      .Run();
}

}  // namespace korvantile::config
