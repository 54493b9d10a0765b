/*
 * Binds the YAML keys of a rule to its fields. Some keys differ from their field: rule fills name,
 * parsers fills match, threshold fills thresholds, notify fills alert and count fills group_by.
 * The fields file, line, dir and effective have no key, so decoding does not fill them.
 */
#include "config/rule.h"

namespace korvantile::config {

void Rule::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("rule", &name)
      .Field("description", &description)
      .Field("about", &about)
      .Field("category", &category)
      .Field("log", &log)
      .Field("time_field", &time_field)
      .Field("time_format", &time_format)
      .Field("parsers", &match)
      .Field("threshold", &thresholds)
      .Field("ban", &ban)
      .Field("notify", &alert)
      .Field("report", &report)
      .Field("count", &group_by)
      .Field("distinct", &distinct)
      .Field("when", &when)
      .Field("countries", &countries)
      .Field("except_countries", &except_countries)
      .Field("asns", &asns)
      .Field("except_asns", &except_asns)
      .Field("targets", &targets)
      .Field("except_targets", &except_targets)
      .Field("except_paths", &except_paths)
      .Field("state", &state)
      .Field("share", &share)
      .Run();
}

}  // namespace korvantile::config
