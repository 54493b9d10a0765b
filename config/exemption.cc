/*
 * Fills an exemption's seven keyed members from the keys of the same names; file and line come
 * through SetPos.
 */
#include "config/exemption.h"

namespace korvantile::config {

void Exemption::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("ip", &ip)
      .Field("range", &range)
      .Field("until", &until)
      .Field("asn", &asn)
      .Field("country", &country)
      .Field("only_paths", &only_paths)
      .Field("note", &note)
      .Run();
}

}  // namespace korvantile::config
