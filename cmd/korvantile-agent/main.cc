// korvantile-agent: the service that follows logs and bans offenders, and its
// one-shot modes (see entry.h).
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/korvantile-agent/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  const korvantile::agentmain::Env env{stdout, stderr,
                                       [](const char* k) { return std::getenv(k); }};
  return korvantile::agentmain::Main(words, env);
}
