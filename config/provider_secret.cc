/*
 * Maps a secrets entry to its fields; when enabled is left out it stays empty, which On counts as
 * true.
 */
#include "config/provider_secret.h"

namespace korvantile::config {

void ProviderSecret::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("key", &key)
      .Field("enabled", &enabled)
      .Field("daily_limit", &daily_limit)
      .Run();
}

}  // namespace korvantile::config
