// Main is the agent program's entry: it reads the command line, runs one of
// the one-shot modes (convert, validate, dry run) when asked and returns its
// status, or else runs the service until interrupt or terminate.
//
// Options take one dash or two, and a value after a blank or after "=":
// -version, -config DIR, -state FILE, -t, -dry-run DURATION, -rule NAME,
// -convert DIR. The first that applies wins: convert, version, a dry run
// with a window of 0 or more, t, then the service. A bad option or value
// gives status 2 with the parser's message and the option list on standard
// error; -h or -help gives the list and status 0.
//
// Runs on the calling thread; the service path installs signal handling for
// the whole process.
#pragma once

#include <cstdio>
#include <functional>
#include <span>
#include <string>

namespace korvantile::agentmain {

// What the program runs against: its two output streams and its environment.
struct Env {
  std::FILE* out;
  std::FILE* err;
  // The value of an environment variable, or nullptr when unset.
  std::function<const char*(const char*)> getenv;
};

// The program's name in its messages.
inline constexpr const char* kProgram = "korvantile-agent";

// words: the command line after the program's name.
int Main(std::span<const std::string> words, const Env& env);

}  // namespace korvantile::agentmain
