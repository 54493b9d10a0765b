// tavrik: the operator's tool.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrik/run.h"

// Hands the words after the program name to Run with the system clock, the standard streams, a
// real sleep and a way to overwrite an argument; what Run returns becomes the exit status.
int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  auto sleep = [](int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
  // In place: /proc/PID/cmdline shows these very bytes.
  auto blank = [argc, argv](size_t word, size_t from) {
    // Word 0 is argv[1], since words leaves argv[0] out.
    if (word + 1 >= static_cast<size_t>(argc)) return;
    char* w = argv[word + 1];
    const size_t n = std::strlen(w);
    if (from < n) std::memset(w + from, 'x', n - from);
  };
  return korvantile::tavrik::Run(
      words, {korvantile::clock::SystemClock(), stdout, stderr, sleep, "", stdin, blank});
}
