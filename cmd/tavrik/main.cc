// tavrik: the operator's tool.
#include <string>
#include <vector>

#include "cmd/tavrik/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  return korvantile::tavrik::Run(words, {korvantile::clock::SystemClock(), stdout, stderr});
}
