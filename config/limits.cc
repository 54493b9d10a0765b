/*
 * Binds the single memory key to its field for decoding.
 */
#include "config/limits.h"

namespace korvantile::config {

void Limits::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("memory", &memory).Run();
}

}  // namespace korvantile::config
