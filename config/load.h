// Loading the configuration tree of one machine into a Config: reading its
// files, decoding each strictly, completing the defaults and validating.
//
// Load reads the local tree: agent.yaml and secrets.yaml of the
// configuration directory; trust.yaml and the entity directories (parsers,
// rules, policies, reports with one level of sub-directories; packs flat)
// of the preset directory and then of the configuration directory, a file
// of yours replacing the preset of the same name with a notice; and the
// exemption files of the configuration directory.
//
// LoadEnrolled adds the controller's received bundle: when the bundle
// directory exists, the entity directories and trust.yaml are read from it
// alone, logs.yaml and fleet.yaml come from it, and its exemption files come
// before the local ones; the level is forced to standard. A non-empty state
// (the controller's last decision) replaces agent.yaml's; enrolled with no
// state, every enforcing rule only records until the controller speaks.
//
// Every fault of every file is collected with its file and line; the result
// is either a complete Config with its notes, or every fault sorted by file
// and line, never both. Roots are compared in cleaned form, so "./conf" and
// "conf/" load like "conf". Loads share nothing: any number may run at once.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "config/config.h"

namespace korvantile::config {

// Where the presets the tool carries are written.
inline constexpr std::string_view kDefaultPresetDir = "/usr/share/korvantile-agent";

// The most faults listed for one file; the rest are counted in one line.
inline constexpr size_t kMaxFileFaults = 100;

struct LoadOptions {
  // Read before the configuration directory when it is a directory; empty
  // means no preset directory.
  std::string preset_dir = std::string(kDefaultPresetDir);
  // The file the state given to LoadEnrolled was read from (machine.yaml),
  // named by a fault of that state; empty names the configuration directory.
  std::string state_file;
};

using LoadResult = std::expected<Config, Errors>;

LoadResult Load(const std::string& config_dir, const LoadOptions& options = {});
LoadResult LoadEnrolled(const std::string& config_dir, const std::string& bundle_dir,
                        std::string_view state, const LoadOptions& options = {});

// ApplyDefaults completes a loaded configuration in place: the agent's mode,
// state and level; each rule's state, offender key and category; each
// policy's duration start and ports; each report preset's destination and
// when. Runs once per load, on the loading thread; never fails.
void ApplyDefaults(Config& cfg);

}  // namespace korvantile::config
