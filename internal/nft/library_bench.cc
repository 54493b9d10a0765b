// What one call through Library costs, against the real kernel in a test
// namespace: a round trip of a small script (one element added and taken
// out again, as a lone ban and its lift), a page of new elements (as a
// flood's flush or a restore writes them), and a counter query (as the
// health row reads the drop counter). Run by hand, as root.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "internal/nft/library.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"

namespace korvantile::nft {
namespace {

struct Bench {
  std::unique_ptr<TestNamespace> ns;
  std::unique_ptr<Library> lib;
};

// A namespace with the agent's table in it, or the reason there is none.
errors::Result<Bench> Make() {
  auto ns = TestNamespace::Create();
  if (!ns) return errors::Fail(std::move(ns.error()));
  Bench b{std::move(*ns), nullptr};
  b.lib = b.ns->Helper();
  Table table(b.lib.get());
  table.SetCaps({true, false});
  if (auto st = table.Ensure(); !st) return errors::Fail(std::move(st.error()));
  return b;
}

void BM_ApplyRoundTrip(benchmark::State& state) {
  auto b = Make();
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return;
  }
  const std::string script =
      "add element inet korvantile banned4 { 192.0.2.1 timeout 3600s }\n"
      "delete element inet korvantile banned4 { 192.0.2.1 }\n";
  for (auto _ : state) {
    auto st = b->lib->Apply(script);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_ApplyRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each round adds a page of new addresses, so the set grows by a page a
// round.
void BM_ApplyPage(benchmark::State& state) {
  auto b = Make();
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  int round = 0;
  std::string script;
  for (auto _ : state) {
    state.PauseTiming();
    script = "add element inet korvantile banned4 { ";
    for (int i = 0; i < n; ++i) {
      const int a = round * n + i;
      script += fmt::format("{}11.{}.{}.{} timeout 3600s", i == 0 ? "" : ", ", (a >> 16) & 255,
                            (a >> 8) & 255, a & 255);
    }
    script += " }\n";
    ++round;
    state.ResumeTiming();
    auto st = b->lib->Apply(script);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_ApplyPage)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QueryCounter(benchmark::State& state) {
  auto b = Make();
  if (!b) {
    state.SkipWithError(b.error().message().c_str());
    return;
  }
  const std::vector<std::string> args = {"-j", "list", "counter", "inet", "korvantile", "dropped"};
  for (auto _ : state) {
    auto out = b->lib->Query(args);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_QueryCounter)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace korvantile::nft

BENCHMARK_MAIN();
