// The cost the heap counter adds to every C++ allocation: new and delete of
// small blocks on 1 and 4 threads at once, as the match pool's workers and
// the regex compile allocate. Two patterns: a block freed at once (churn,
// the common case) and a run of 1,000 blocks held then freed (growth, which
// moves the total the most). LiveHeap is read once per iteration set so
// the counter is linked and kept.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>

#include "internal/agent/memory.h"

namespace korvantile::agent {
namespace {

void BM_NewDeleteChurn(benchmark::State& state) {
  size_t size = 24;
  for (auto _ : state) {
    char* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
    size = size == 200 ? 24 : size + 8;
  }
  benchmark::DoNotOptimize(LiveHeap());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDeleteChurn)->Threads(1)->Threads(4)->UseRealTime();

void BM_NewDeleteGrowth(benchmark::State& state) {
  constexpr size_t kHeld = 1000;
  std::array<char*, kHeld> held{};
  for (auto _ : state) {
    for (size_t i = 0; i < kHeld; ++i) held[i] = new char[24 + (i % 23) * 8];
    benchmark::DoNotOptimize(held.data());
    for (char* p : held) delete[] p;
  }
  benchmark::DoNotOptimize(LiveHeap());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kHeld));
}
BENCHMARK(BM_NewDeleteGrowth)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace korvantile::agent

BENCHMARK_MAIN();
