/*
 * Binds the keys of the reporting block to their fields; no check across fields is made here.
 */
#include "config/reporting.h"

namespace korvantile::config {

void Reporting::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("provider", &provider)
      .Field("endpoint", &endpoint)
      .Field("interval", &interval)
      .Field("renew", &renew)
      .Run();
}

}  // namespace korvantile::config
