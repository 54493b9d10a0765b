// Command is a pending row of the command table as the agent reads it: a
// request from the operator's tool that the running agent answers. A plain
// value.
#pragma once

#include <cstdint>
#include <string>

#include "internal/store/time.h"

namespace korvantile::store {

struct Command {
  int64_t id = 0;
  std::string verb;      // unban, lift, exempt, enrol, replay
  std::string argument;  // the verb's argument text
  Time at{};             // when the tool inserted the row
};

}  // namespace korvantile::store
