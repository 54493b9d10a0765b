/*
 * Maps a parser's YAML keys to its fields, where log fills category and regex fills pattern; file,
 * line, dir and inline_ are no keys and stay untouched.
 */
#include "config/parser.h"

namespace korvantile::config {

void Parser::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("parser", &name)
      .Field("log", &category)
      .Field("prefilter", &prefilter)
      .Field("prefilter_any", &prefilter_any)
      .Field("regex", &pattern)
      .Field("time_field", &time_field)
      .Field("time_format", &time_format)
      .Run();
}

}  // namespace korvantile::config
