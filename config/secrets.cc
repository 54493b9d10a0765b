/*
 * Binds the abuseipdb key; file and line have no key here.
 */
#include "config/secrets.h"

namespace korvantile::config {

void Secrets::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("abuseipdb", &abuseipdb).Run();
}

}  // namespace korvantile::config
