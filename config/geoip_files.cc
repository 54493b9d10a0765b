/*
 * Fills the two database paths from their keys without opening either file.
 */
#include "config/geoip_files.h"

namespace korvantile::config {

void GeoIPFiles::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d).Field("country", &country).Field("asn", &asn).Run();
}

}  // namespace korvantile::config
