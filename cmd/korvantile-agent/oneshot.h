// The agent's one-shot modes: convert an old configuration tree, validate the
// configuration, and replay the logs' past without enforcing anything. Each
// loads the configuration the way the running agent does, reports for people
// on the given streams and returns the exit status, 0 or 1. None opens the
// state file for writing or changes nftables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/korvantile-agent/entry.h"
#include "config/load.h"

namespace korvantile::agentmain {

int RunConvert(const std::string& config_dir, const std::string& new_dir, const Env& env);
int RunConfigTest(const std::string& config_dir, const std::string& state_path, const Env& env);
int RunDryRun(const std::string& config_dir, const std::string& state_path, int64_t window_ns,
              const std::string& rule, const Env& env);

// The directory "received" beside the state file when it is a directory, else empty.
std::string ReceivedDir(const std::string& state_path);
// LoadEnrolled over the configuration directory and ReceivedDir, with no
// controller state.
config::LoadResult LoadLikeTheAgent(const std::string& config_dir, const std::string& state_path);

// "1 policy", "2 policies", "0 files": a noun ending in "y" takes "ies".
std::string Count(int64_t n, std::string_view noun);

}  // namespace korvantile::agentmain
