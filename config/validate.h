// Validate checks a loaded configuration after its defaults and gives every
// fault it finds, each with the file and line of the record at fault, in the
// order of its sections: agent settings, log inputs and their category
// sources, parsers, policies, rules, exemptions, hooks. It fills each
// rule's effective thresholds at the agent's level and normalises its
// origin, target and path filters in place, and may add notes to the
// Config. Runs once per load, on the loading thread.
#pragma once

#include <vector>

#include "config/config.h"

namespace korvantile::config {

std::vector<Error> Validate(Config& cfg);

}  // namespace korvantile::config
