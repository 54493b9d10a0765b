// Spec says how to run one program: what to run, its arguments, its
// environment, the bytes on its standard input and how long it may take.
//
// The program is looked up through the search path (PATH) of this process's
// environment when it holds no "/". Arguments go to the program as they are:
// nothing passes through a shell. A plain value; copies are independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace korvantile::proc {

// The most bytes kept of one output stream by default; what a program writes
// beyond it is read and dropped, so a runaway program cannot exhaust memory.
inline constexpr std::size_t kDefaultOutputLimit = 64 << 20;

struct Spec {
  std::string program;
  std::vector<std::string> args;  // argv[1] onwards
  // The whole environment, "NAME=value" entries in order; nullopt inherits
  // this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string input;  // written to standard input, which then closes
  // Standard error goes to the same collected text as standard output.
  bool merge_stderr = false;
  // The run is killed when it has not ended within this time; zero means no
  // limit.
  std::chrono::nanoseconds timeout{0};
  std::size_t output_limit = kDefaultOutputLimit;  // per stream
};

}  // namespace korvantile::proc
