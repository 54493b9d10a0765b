// Agent holds the settings of agent.yaml: mode, controller, log inputs,
// limits, state and level, log file, reporting, geo databases, hooks and the
// replay at start. File and Line say where it was read (set by the loader,
// never by a key). A plain record, decoded strictly from its mapping.
#pragma once

#include <string>
#include <vector>

#include "config/duration.h"
#include "config/geoip_files.h"
#include "config/hook.h"
#include "config/limits.h"
#include "config/log_input.h"
#include "config/reporting.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Agent {
  std::string file;  // path of agent.yaml, empty when there is none
  int line = 0;      // line of its top-level mapping

  std::string mode;                  // mode: "local" or "enrolled"
  std::string controller;            // controller: an https URL
  std::vector<LogInput> log_inputs;  // logs
  Limits limits;                     // limits
  std::string state;                 // state: on, detect-only (test)
  std::string level;                 // level: instant, strict, standard, lenient
  std::string log_file;              // log_file
  Reporting reporting;               // reporting
  GeoIPFiles geoip;                  // geoip
  std::vector<Hook> hooks;           // hooks
  Duration replay_on_start;          // replay_on_start

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
