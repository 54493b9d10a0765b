// Exemption is one item of an exemption file: one of an address, a range, an
// AS or a country that is not banned while the exemption lasts, limited to
// request paths when only_paths is set. File and Line are those of the list
// item, set by the loader. A plain record; validation decides which
// combinations stand.
#pragma once

#include <string>
#include <vector>

#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Exemption {
  std::string file;
  int line = 0;

  std::string ip;                       // ip
  std::string range;                    // range
  std::string until;                    // until: RFC 3339, empty = permanent
  std::string asn;                      // asn
  std::string country;                  // country
  std::vector<std::string> only_paths;  // only_paths
  std::string note;                     // note

  void SetPos(std::string path, int item_line) {
    file = std::move(path);
    line = item_line;
  }
  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
