// About is the longer text of a rule for the operator: its purpose, what it
// blocks, what it applies to, what it requires and what to beware of. Not
// validated. A plain record, decoded strictly from its mapping.
#pragma once

#include <string>

#include "config/notes.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct About {
  std::string purpose;     // purpose
  std::string blocks;      // blocks
  std::string applies_to;  // applies_to
  Notes requires_;         // requires
  Notes beware;            // beware

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
