/*
 * Maps the four keys of a trust item to their fields, leaving `file` and `line` to SetPos.
 */
#include "config/trust_entry.h"

namespace korvantile::config {

void TrustEntry::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("origin", &origin)
      .Field("require", &require)
      .Field("range_ban", &range_ban)
      .Field("max_ban", &max_ban)
      .Run();
}

}  // namespace korvantile::config
