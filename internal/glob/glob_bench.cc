#include <benchmark/benchmark.h>

#include "internal/glob/glob.h"

namespace korvantile::glob {
namespace {

// One request path against the kind of pattern an exemption lists.
void BM_MatchRequestPath(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Match("/wp-*/[a-z]*.php", "/wp-admin/admin-ajax.php"));
  }
}
BENCHMARK(BM_MatchRequestPath);

// A star that must be retried along a long name before it fails.
void BM_MatchStarMiss(benchmark::State& state) {
  const std::string name(256, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(Match("*a*a*b", name));
}
BENCHMARK(BM_MatchStarMiss);

}  // namespace
}  // namespace korvantile::glob

BENCHMARK_MAIN();
