// Validate checks a loaded configuration after its defaults and gives every
// fault it finds, each with the file and line of the record at fault, in the
// order of its sections: agent settings, log inputs and their category
// sources, parsers, exemptions, hooks. It may add notes to the Config. Runs
// once per load, on the loading thread.
#pragma once

#include <vector>

#include "config/config.h"

namespace korvantile::config {

std::vector<Error> Validate(Config& cfg);

}  // namespace korvantile::config
