// Restoring stored bans and flushing new ones, against the real nft inside
// a network namespace made for the run (root needed).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "internal/enforce/enforcer.h"
#include "internal/enforce/restore.h"
#include "internal/nft/test_namespace.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::enforce {
namespace {

using namespace std::chrono_literals;

const Moment kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

store::Sanction Ban(int i, int net) {
  store::Sanction s;
  s.value = *store::ParseValue(fmt::format("10.{}.{}.{}", net, (i >> 8) & 0xff, i & 0xff));
  if (i >= 65536) {
    s.value = *store::ParseValue(fmt::format("2001:db8:{:x}:{:x}::{:x}", net, i >> 16, i & 0xffff));
  }
  s.origin = "bench";
  s.start = std::chrono::floor<std::chrono::seconds>(kNow) - 5s;
  s.end = std::chrono::floor<std::chrono::seconds>(kNow) + 3600s + std::chrono::seconds(i % 600);
  s.enforced = true;
  return s;
}

void BM_Restore(benchmark::State& state) {
  auto ns = nft::TestNamespace::Create();
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return;
  }
  testutil::TempDir dir;
  auto s = store::Store::Open(dir.File("agent.db"));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  (void)s->Begin();
  for (int i = 0; i < n; ++i) (void)s->AddSanction(Ban(i, 1));
  (void)s->Commit();
  nft::Table table(&(*ns)->Applier());
  for (auto _ : state) {
    state.PauseTiming();
    (void)table.Ensure();
    state.ResumeTiming();
    auto r = StartRestore(*s, nft::Table(&(*ns)->Applier()), kNow, 5000, nullptr);
    int restored = 0;
    for (;;) {
      auto step = r->Step(nullptr, nullptr);
      restored += step.count;
      if (step.finished) break;
      std::this_thread::sleep_for(200ms);  // the agent's pass
    }
    auto times = r->Profile();
    state.counters["restored"] = restored;
    state.counters["read_s"] = std::chrono::duration<double>(times.read).count();
    state.counters["nft_s"] = std::chrono::duration<double>(times.nft).count();
  }
}
BENCHMARK(BM_Restore)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_FlushNewBans(benchmark::State& state) {
  auto ns = nft::TestNamespace::Create();
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return;
  }
  testutil::TempDir dir;
  auto s = store::Store::Open(dir.File("agent.db"));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  nft::Table table(&(*ns)->Applier());
  table.SetCaps({true, false});
  (void)table.Ensure();
  Enforcer enforcer(&*s, &table);
  const int n = static_cast<int>(state.range(0));
  int net = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++net;
    (void)s->Begin();
    for (int i = 0; i < n; ++i) (void)enforcer.Apply(Ban(i, net), kNow);
    (void)s->Commit();
    state.ResumeTiming();
    auto st = enforcer.Flush();
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_FlushNewBans)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace korvantile::enforce

BENCHMARK_MAIN();
