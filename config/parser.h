// Parser recognises one kind of log line: its log category, a literal
// prefilter (or a list of alternatives), an RE2 expression with named groups,
// and optionally the group that holds the line's time and how it is written.
// Read one per file from parsers/, or made by the loader from a rule's match
// entry (Inline). File, Line and Dir say where it came from. A plain record.
#pragma once

#include <string>
#include <vector>

#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Parser {
  std::string file;
  int line = 0;
  std::string dir;       // sub-directory of parsers/, empty at its top
  bool inline_ = false;  // made from a rule's match entry

  std::string name;                        // parser
  std::string category;                    // log
  std::string prefilter;                   // prefilter
  std::vector<std::string> prefilter_any;  // prefilter_any
  std::string pattern;                     // regex
  std::string time_field;                  // time_field
  std::string time_format;                 // time_format

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
