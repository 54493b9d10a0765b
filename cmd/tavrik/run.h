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
  // Overwrites the command line's word `word` (counted from the first after
  // the program's name) from byte `from` on, where every local user can
  // read it (/proc/PID/cmdline); empty: nothing to overwrite.
  std::function<void(size_t word, size_t from)> blank;
};

// The state file read when -state is not given.
inline constexpr std::string_view kDefaultStatePath = "/var/lib/korvantile/agent.db";

// words: the command line after the program's name.
int Run(std::span<const std::string> words, const Env& env);

}  // namespace korvantile::tavrik
