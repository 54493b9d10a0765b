// PortScope is which ports a ban covers: all of them, the ports of the
// service (those this machine's log inputs declare for the rule's log
// categories, worked out by the decider), or a list of ports.
//
// Contract:
// - mode is "all", "service" or "list"; an empty mode (nothing written)
//   counts as all. With "list", `list` holds the ports in written order,
//   repeats included, none of them 0.
// - DecodeYAML takes "", "all", "service" or one port 1..65535 as a scalar,
//   a non-empty list of ports, and refuses anything else with messages
//   beginning "line %d: ".
// - String gives "[80, 443]" for a list, "service", or "all".
//
// A plain value: safe to share across threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

struct PortScope {
  std::string mode;
  std::vector<uint16_t> list;

  bool IsAll() const { return mode.empty() || mode == "all"; }
  std::string String() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const PortScope&, const PortScope&) = default;
};

}  // namespace korvantile::config
