// A rule's except_paths at scale: compiling a list of n path patterns, and
// testing a request path against it (a path no pattern matches, the usual
// case, walks every set). The patterns are plain prefixes, looked up as
// text (form 0), or hold alternations and classes, compiled into RE2 sets
// (form 1). The one-by-one form it replaced compiled n RE2 expressions and
// ran each on every path.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/regex/any_set.h"

namespace korvantile::regex {
namespace {

// n patterns: plain prefixes (form 0), or with the alternations and classes
// operators write for builds of assets (form 1).
std::vector<std::string> Patterns(int64_t n, int64_t form = 0) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(form == 0 ? "^/static/a" + std::to_string(i) + "/"
                            : "^/static/build-" + std::to_string(i) +
                                  "/(app|vendor)\\.[0-9a-f]{8}\\.(js|css)$");
  }
  return out;
}

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

void BM_Compile(benchmark::State& state) {
  const std::vector<std::string> patterns = Patterns(state.range(0), state.range(1));
  for (auto _ : state) {
    const AnySet set(patterns, Quiet());
    benchmark::DoNotOptimize(set.Empty());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Compile)
    ->ArgNames({"patterns", "form"})
    ->ArgsProduct({{1000, 60000, 120000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_Matches(benchmark::State& state) {
  const AnySet set(Patterns(state.range(0), state.range(1)), Quiet());
  const std::string path = "/wp-login.php?redirect_to=/wp-admin/&reauth=1";
  for (auto _ : state) benchmark::DoNotOptimize(set.Matches(path));
}
BENCHMARK(BM_Matches)
    ->ArgNames({"patterns", "form"})
    ->ArgsProduct({{1000, 120000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvantile::regex

BENCHMARK_MAIN();
