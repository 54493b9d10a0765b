// Pack names a set of rules under one name with a description; read one per
// file from packs/ only to be validated. File and Line say where it was
// read. A plain record.
#pragma once

#include <string>
#include <vector>

#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Pack {
  std::string file;
  int line = 0;

  std::string name;                // pack
  std::string description;         // description
  std::vector<std::string> rules;  // rules

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
