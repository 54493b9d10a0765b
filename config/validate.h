// Validate checks a loaded configuration after its defaults and gives every
// fault it finds, each with the file and line of the record at fault, in the
// order of its sections: agent settings, log inputs and their category
// sources, parsers, policies, rules, trust entries, exemptions, reporting
// (report presets, what rules report as, secrets and the provider), packs,
// hooks. It fills each rule's effective thresholds at the agent's level,
// normalises its origin, target and path filters in place, appends the
// built-in report preset "default" when no preset has that name, and adds
// the reporting notices and warnings to the Config's notes. Runs once per
// load, on the loading thread.
//
// `undecoded` names the files whose decoding already found a fault: a key
// left out there (no name, no durations, no threshold, no match) is that
// fault's consequence, so it is not reported a second time.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "config/config.h"

namespace korvantile::config {

std::vector<Error> Validate(Config& cfg, const std::set<std::string>& undecoded = {});

}  // namespace korvantile::config
