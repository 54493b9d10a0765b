// ApplyDefaults completes a loaded configuration in place: the agent's mode,
// state and level; each rule's state, offender key and category; each
// policy's duration start and ports; each report preset's destination and
// when. Runs once per load, on the loading thread; never fails.
#pragma once

#include "config/config.h"

namespace korvantile::config {

void ApplyDefaults(Config& cfg);

}  // namespace korvantile::config
