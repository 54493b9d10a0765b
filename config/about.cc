/*
 * Maps the keys of a rule's longer text onto About's fields; requires_ ends in an underscore
 * because requires is a C++20 keyword.
 */
#include "config/about.h"

namespace korvantile::config {

void About::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("purpose", &purpose)
      .Field("blocks", &blocks)
      .Field("applies_to", &applies_to)
      .Field("requires", &requires_)
      .Field("beware", &beware)
      .Run();
}

}  // namespace korvantile::config
