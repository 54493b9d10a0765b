// The agent as a service: the agent log on standard error (and its file),
// the optional profiler (KORVANTILE_PPROF, a loopback address and port), the
// stop signals, then the agent runtime until
// interrupt or terminate. Hang-up is ignored for the life of the process.
//
// Returns the exit status: 0 after an orderly stop, 1 when the runtime
// failed (its error printed as one "korvantile-agent: <error>" line on
// standard error, not through the log), kExitStateDamaged when it failed
// because the state file is damaged, which no restart cures (the unit
// does not restart on it).
//
// Runs on the process's first thread; it blocks the stop signals in every
// thread and waits for them on a thread of its own.
#pragma once

#include <string>

#include "cmd/korvantile-agent/entry.h"

namespace korvantile::agentmain {

inline constexpr int kExitStateDamaged = 3;

int RunService(const std::string& config_dir, const std::string& state_path, const Env& env);

}  // namespace korvantile::agentmain
