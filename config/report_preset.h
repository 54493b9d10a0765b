// ReportPreset says what an abuse report about a rule's offenders contains:
// destination, when to report, categories, explanation, opening words and
// the captured fields a report may carry. File, Line and Dir say where it was
// read ("(built in)" and 0 for the built-in preset). A plain record.
#pragma once

#include <string>
#include <vector>

#include "internal/yaml/decode.h"

namespace korvantile::config {

struct ReportPreset {
  std::string file;
  int line = 0;
  std::string dir;

  std::string name;                     // report
  std::string to;                       // to
  std::string when;                     // when
  std::vector<std::string> categories;  // categories
  std::string says;                     // says
  std::string brief;                    // brief
  std::vector<std::string> include;     // include

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
