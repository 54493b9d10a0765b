// Reporting is agent.yaml's reporting block: which abuse-report service
// (empty: reporting off), its endpoint, the sender's period and when a sent
// report of a returning offender is reopened. A plain record, decoded
// strictly from its mapping.
#pragma once

#include <string>

#include "config/duration.h"
#include "config/renew_span.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct Reporting {
  std::string provider;  // provider
  std::string endpoint;  // endpoint
  Duration interval;     // interval
  RenewSpan renew;       // renew

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
