// AgentPresence tells whether an agent runs on a state file, by the lock
// every running agent holds on the file beside it (the state file's path
// with ".lock" appended, see internal/agent/state_lock.h), not by its last
// health row, which outlives it. The lock is only looked at, never taken:
// the kernel releases it when its holder exits in any way, so a held lock
// is a running agent.
//
// Safe from any thread; it touches nothing but the lock file.
#pragma once

#include <string>

namespace korvantile::tavrik {

struct AgentPresence {
  enum class State {
    kRunning,  // the lock is held
    kStopped,  // no lock file, or nobody holds its lock
    kUnknown,  // the lock file could not be looked at (its error in `error`)
  };
  State state = State::kUnknown;
  std::string pid;    // with kRunning: the holder's process id as it wrote it, or ""
  std::string error;  // with kUnknown: why

  bool running() const { return state == State::kRunning; }
  bool stopped() const { return state == State::kStopped; }
};

AgentPresence ProbeAgent(const std::string& state_path);

}  // namespace korvantile::tavrik
