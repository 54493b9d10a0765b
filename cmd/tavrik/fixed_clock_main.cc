// The tool at a fixed moment, for the tests that run it whole: the same
// entry as tavrik, its clock set from TAVRIK_TEST_NOW_NS (Unix
// nanoseconds); a pause between polls moves that clock instead of waiting,
// so a deadline passes at once; TAVRIK_TEST_ROOT, when set, is the tree the
// machine's fixed paths are looked up under. Built for the tests only; never
// installed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tavrik/run.h"
#include "internal/clock/fake_clock.h"
#include "internal/text/number.h"

int main(int argc, char** argv) {
  const char* now = std::getenv("TAVRIK_TEST_NOW_NS");
  const auto ns = korvantile::text::ParseInt(now == nullptr ? "" : now);
  if (!ns) {
    std::fputs("tavrik (fixed clock): TAVRIK_TEST_NOW_NS must hold Unix nanoseconds\n", stderr);
    return 1;
  }
  korvantile::clock::FakeClock clock(*ns);
  const std::vector<std::string> words(argv + 1, argv + argc);
  const char* root = std::getenv("TAVRIK_TEST_ROOT");
  return korvantile::tavrik::Run(words,
                                 {clock, stdout, stderr, [&clock](int64_t d) { clock.Advance(d); },
                                  root == nullptr ? "" : root});
}
