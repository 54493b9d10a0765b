#include "config/agent.h"

namespace korvantile::config {

void Agent::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  yaml::MappingDecoder(node, d)
      .Field("mode", &mode)
      .Field("controller", &controller)
      .Field("logs", &log_inputs)
      .Field("limits", &limits)
      .Field("state", &state)
      .Field("level", &level)
      .Field("log_file", &log_file)
      .Field("reporting", &reporting)
      .Field("geoip", &geoip)
      .Field("hooks", &hooks)
      .Field("replay_on_start", &replay_on_start)
      .Run();
}

}  // namespace korvantile::config
