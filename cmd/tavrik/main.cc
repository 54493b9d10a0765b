// tavrik: the operator's tool.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tavrik/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  auto sleep = [](int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
  return korvantile::tavrik::Run(words, {korvantile::clock::SystemClock(), stdout, stderr, sleep});
}
