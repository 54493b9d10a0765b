// Run is the tool's entry: the global options, the choice between this
// machine and the fleet, the root check and the drop to the state file's
// owner, the opening of the state file and the dispatch to the verbs.
//
// Exit codes: 0 success, 1 failure, 2 misuse. Runs one verb on the calling
// thread and may change the identity of the whole process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "internal/clock/clock.h"

namespace korvantile::tavrik {

// What the tool runs against: the time, the two output streams, the pause
// between two polls of the state file (nanoseconds), and the input a verb
// reads a secret from.
struct Env {
  const clock::Clock& clock;
  std::FILE* out;
  std::FILE* err;
  std::function<void(int64_t ns)> sleep;
  // Prefixed to the machine's fixed paths (the preset directory, the logs
  // init looks for): "" but in tests.
  std::string root;
  // Where enrol reads the join token when none is given as a word.
  std::FILE* in = stdin;
};

// The state file read when -state is not given.
inline constexpr std::string_view kDefaultStatePath = "/var/lib/korvantile/agent.db";

// words: the command line after the program's name.
int Run(std::span<const std::string> words, const Env& env);

}  // namespace korvantile::tavrik
