/*
 * Binds the url and timeout keys to their fields for decoding.
 */
#include "config/hook.h"

namespace korvantile::config {

void Hook::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("url", &url).Field("timeout", &timeout).Run();
}

}  // namespace korvantile::config
