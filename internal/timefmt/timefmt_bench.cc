// The parser engine reads one time stamp per log line: these measure that
// path and the writers used for records and messages.
#include <benchmark/benchmark.h>

#include "internal/timefmt/timefmt.h"

namespace korvantile::timefmt {
namespace {

void BM_ParseNginx(benchmark::State& state) {
  const Layout layout = Layout::Compile("02/Jan/2006:15:04:05 -0700");
  for (auto _ : state) {
    auto p = Parse(layout, "10/Oct/2025:13:55:36 +0200");
    benchmark::DoNotOptimize(p->ToTime(0));
  }
}
BENCHMARK(BM_ParseNginx);

void BM_ParseSyslog(benchmark::State& state) {
  const Layout layout = Layout::Compile("Jan _2 15:04:05");
  for (auto _ : state) benchmark::DoNotOptimize(Parse(layout, "Oct  7 13:55:36"));
}
BENCHMARK(BM_ParseSyslog);

void BM_ParseRFC3339(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseRFC3339("2025-10-07T13:55:36.25+02:00"));
}
BENCHMARK(BM_ParseRFC3339);

void BM_FormatRFC3339Nano(benchmark::State& state) {
  const Time t{1759838136LL * 1'000'000'000 + 250'000'000, 7200, ""};
  for (auto _ : state) benchmark::DoNotOptimize(FormatRFC3339Nano(t));
}
BENCHMARK(BM_FormatRFC3339Nano);

}  // namespace
}  // namespace korvantile::timefmt

BENCHMARK_MAIN();
