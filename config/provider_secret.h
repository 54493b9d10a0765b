// ProviderSecret is a report service's entry of secrets.yaml: the access key
// (a secret: never printed), a switch and the daily allowance. A plain
// record, decoded strictly from its mapping.
#pragma once

#include <optional>
#include <string>

#include "config/report_limit.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

struct ProviderSecret {
  std::string key;              // key
  std::optional<bool> enabled;  // enabled
  ReportLimit daily_limit;      // daily_limit

  // Reporting may run unless enabled is written false.
  bool On() const { return enabled.value_or(true); }

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
