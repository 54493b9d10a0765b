// Policy is the ladder of ban lengths that rules name in ban: the durations,
// the ports a ban covers, how far back earlier bans count, when a ban's
// length starts, a reputation escalation and the tightening factor. File,
// Line and Dir say where it was read. A plain record.
#pragma once

#include <optional>
#include <string>

#include "config/duration.h"
#include "config/multiplier.h"
#include "config/port_scope.h"
#include "config/reputation_escalation.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Policy {
  std::string file;
  int line = 0;
  std::string dir;

  std::string name;                                // policy
  Durations durations;                             // durations
  PortScope ports;                                 // ports
  Duration decay;                                  // memory
  std::string duration_start;                      // duration_start
  std::optional<ReputationEscalation> reputation;  // reputation
  Multiplier tighten;                              // tighten

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
