// The health figures a sync carries: what the agent's last heartbeat says
// of enforcement and its work, and this machine's public addresses.
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/store/health.h"
#include "korvantile/v1/agent.pb.h"

namespace korvantile::control {

// Without a heartbeat the message holds only the addresses. The state is
// "detect-only" when the machine observes or no rule of those loaded is
// armed; active is 0 then while observing, else the aggregates' count when
// they were computed, else the decider's.
v1::Enforcement EnforcementOf(const std::optional<store::Health>& health,
                              std::vector<std::string> addresses);

}  // namespace korvantile::control
