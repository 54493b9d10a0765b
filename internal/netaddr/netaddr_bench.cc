/*
 * Times parsing, printing and prefix matching of addresses, handing each result to DoNotOptimize
 * so the compiler cannot drop the work being measured.
 */
#include <benchmark/benchmark.h>

#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::netaddr {
namespace {

void BM_ParseV4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Addr::Parse("203.0.113.254"));
}
BENCHMARK(BM_ParseV4);

void BM_ParseV6(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Addr::Parse("2001:db8:85a3::8a2e:370:7334"));
}
BENCHMARK(BM_ParseV6);

void BM_ToStringV6(benchmark::State& state) {
  // Parsed before the loop, so that only printing is timed.
  const Addr a = *Addr::Parse("2001:db8:85a3::8a2e:370:7334");
  for (auto _ : state) benchmark::DoNotOptimize(a.ToString());
}
BENCHMARK(BM_ToStringV6);

void BM_Contains(benchmark::State& state) {
  const Prefix p = *Prefix::Parse("2001:db8::/32");
  const Addr a = *Addr::Parse("2001:db8:85a3::8a2e:370:7334");
  // Contains masks both addresses on each call, so two maskings and a comparison are timed.
  for (auto _ : state) benchmark::DoNotOptimize(p.Contains(a));
}
BENCHMARK(BM_Contains);

}  // namespace
}  // namespace korvantile::netaddr

BENCHMARK_MAIN();
