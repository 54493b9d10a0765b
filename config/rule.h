// Rule scores the lines its parsers recognise: weighted match entries,
// thresholds within windows, the policy that bans, the alert level, the
// report preset, what one offender is, distinct counting, origin, target and
// path filters and its state. File, Line and Dir say where it was read; Dir
// is its default category. Effective holds the thresholds scaled to the
// machine's level, filled by validation. A plain record.
#pragma once

#include <string>
#include <vector>

#include "config/about.h"
#include "config/matches.h"
#include "config/threshold.h"
#include "config/thresholds.h"
#include "config/words.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Rule {
  std::string file;
  int line = 0;
  std::string dir;

  std::string name;         // rule
  std::string description;  // description
  About about;              // about
  std::string category;     // category
  std::string log;          // log
  std::string time_field;   // time_field
  std::string time_format;  // time_format
  Matches match;            // parsers
  Thresholds thresholds;    // threshold
  std::vector<Threshold> effective;
  std::string ban;         // ban
  std::string alert;       // notify
  std::string report;      // report
  std::string group_by;    // count
  std::string distinct;    // distinct
  std::string when;        // when
  Words countries;         // countries
  Words except_countries;  // except_countries
  Words asns;              // asns
  Words except_asns;       // except_asns
  Words targets;           // targets
  Words except_targets;    // except_targets
  Words except_paths;      // except_paths
  std::string state;       // state
  std::string share;       // share

  // The report preset the rule uses: its report key, or "default".
  std::string ReportName() const { return report.empty() ? "default" : report; }

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
