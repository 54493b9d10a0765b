// Helpers for the environment handed to a child program.
//
// Pure functions, except CurrentEnvironment, which reads this process's
// environment (safe while no thread changes it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvantile::proc {

// This process's environment, "NAME=value" entries in their order.
std::vector<std::string> CurrentEnvironment();

// The fixed environment of a system program the agent runs (nft, getent):
// the system's program directories as PATH and the C locale, nothing of
// what the agent itself inherited, so no variable of the agent's caller
// changes what the program does or reads.
std::vector<std::string> MinimalEnvironment();

// env without any entry for `name`, then "name=value" appended as the last
// entry, so that the value holds whatever env held before.
std::vector<std::string> WithVariable(std::vector<std::string> env, std::string_view name,
                                      std::string_view value);

}  // namespace korvantile::proc
