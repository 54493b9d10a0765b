// TrustEntry is one item of trust.yaml: an origin (country, AS or range)
// whose offenders need more or fewer points, whose ranges are never banned
// whole, or whose bans are capped. File and Line are those of the list item,
// set by the loader. A plain record.
#pragma once

#include <string>

#include "config/duration.h"
#include "config/multiplier.h"
#include "config/origin.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct TrustEntry {
  std::string file;
  int line = 0;

  Origin origin;          // origin
  Multiplier require;     // require
  std::string range_ban;  // range_ban: "never" or empty
  Duration max_ban;       // max_ban

  void SetPos(std::string path, int item_line) {
    file = std::move(path);
    line = item_line;
  }
  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
