/*
 * Binds the YAML keys of a report preset to its fields; file, line and dir have no key and stay
 * untouched here.
 */
#include "config/report_preset.h"

namespace korvantile::config {

void ReportPreset::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("report", &name)
      .Field("to", &to)
      .Field("when", &when)
      .Field("categories", &categories)
      .Field("says", &says)
      .Field("brief", &brief)
      .Field("include", &include)
      .Run();
}

}  // namespace korvantile::config
