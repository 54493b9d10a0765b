// The options of an agent under test: its configuration and state under a
// temporary tree (conf/, state/agent.db), no preset directory, the log kept
// in memory, a machine of 2 GiB and no addresses of its own (NoOwnAddresses).
// Test-only.
#pragma once

#include <memory>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/clock/clock.h"
#include "internal/log/log.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent::testing {

// A machine with no addresses of its own: the interfaces of the one the
// tests run on would exempt whichever test addresses it happens to hold.
inline errors::Result<std::vector<netaddr::Addr>> NoOwnAddresses() {
  return std::vector<netaddr::Addr>{};
}

inline Options TestOptions(const testutil::TempDir& dir, nft::Applier* applier,
                           std::shared_ptr<log::MemoryHandler> logs, const clock::Clock* clock) {
  Options o;
  o.config_dir = dir.File("conf");
  o.state_path = dir.File("state/agent.db");
  o.applier = applier;
  o.logger = log::Logger(std::move(logs));
  o.preset_dir = dir.File("no-presets");
  o.clock = clock;
  o.machine_memory = [] { return int64_t{2} << 30; };
  o.own_addresses = NoOwnAddresses;
  return o;
}

}  // namespace korvantile::agent::testing
