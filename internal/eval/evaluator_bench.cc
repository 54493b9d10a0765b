// Speed of Process: one hot offender and 100,000 offenders, for an ip rule,
// a distinct rule and a rule with negative weights; memory per held line;
// snapshot and restore of 200,000 lines.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "internal/eval/evaluator.h"
#include "internal/eval/test_support.h"

namespace korvantile::eval {
namespace {

using testing::kBase;
using testing::kSec;

enum Kind { kIP = 0, kDistinct = 1, kNegative = 2 };

std::shared_ptr<config::Rule> RuleOf(Kind kind) {
  auto r = testing::MakeRule("ssh", {"5/10m"},
                             kind == kNegative ? std::vector<std::string>{"fail", "ok:-1"}
                                               : std::vector<std::string>{"fail"});
  if (kind == kDistinct) r->distinct = "user";
  return r;
}

std::vector<Event> MakeEvents(int offenders, int n) {
  testing::Lines lines;
  std::vector<Event> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    const int o = i % offenders;
    std::string ip = "10." + std::to_string(o / 65536 % 256) + "." + std::to_string(o / 256 % 256) +
                     "." + std::to_string(o % 256);
    out.push_back(lines.At(i * 0.001, "fail", ip + " user u" + std::to_string(i % 7)));
  }
  return out;
}

void BM_Process(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const int offenders = static_cast<int>(state.range(1));
  const std::vector<Event> events = MakeEvents(offenders, 200000);
  {
    // Once untimed, so that the timed runs find the allocator warm.
    auto warm = std::move(*Evaluator::New({RuleOf(kind)}, {}));
    for (const Event& ev : events) warm->Process(ev);
  }
  int64_t triggers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto e = std::move(*Evaluator::New({RuleOf(kind)}, {}));
    state.ResumeTiming();
    for (const Event& ev : events) triggers += static_cast<int64_t>(e->Process(ev).size());
    state.PauseTiming();
    e.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.counters["triggers"] =
      static_cast<double>(triggers) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Process)
    ->ArgNames({"kind", "offenders"})
    ->Args({kIP, 1})
    ->Args({kIP, 100000})
    ->Args({kDistinct, 1})
    ->Args({kDistinct, 100000})
    ->Args({kNegative, 1})
    ->Args({kNegative, 100000})
    ->Unit(benchmark::kMillisecond);

// 200,000 lines held by 100,000 offenders of a rule that never triggers.
std::unique_ptr<Evaluator> Loaded() {
  auto e = std::move(*Evaluator::New({testing::MakeRule("ssh", {"1000/1d"}, {"fail"})}, {}));
  for (const Event& ev : MakeEvents(100000, 200000)) e->Process(ev);
  return e;
}

void BM_BytesPerLine(benchmark::State& state) {
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    std::unique_ptr<Evaluator> e;
    {
      auto events = MakeEvents(100000, 200000);
      const size_t with_events = mallinfo2().uordblks;
      e = std::move(*Evaluator::New({testing::MakeRule("ssh", {"1000/1d"}, {"fail"})}, {}));
      for (const Event& ev : events) e->Process(ev);
      const size_t after = mallinfo2().uordblks;
      state.counters["bytes_per_line"] =
          static_cast<double>(after - with_events) / static_cast<double>(e->Events());
    }
    benchmark::DoNotOptimize(before);
  }
}
BENCHMARK(BM_BytesPerLine)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  auto e = Loaded();
  size_t bytes = 0;
  for (auto _ : state) {
    auto s = e->Snapshot();
    bytes = s->size();
  }
  state.SetItemsProcessed(state.iterations() * e->Events());
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& state) {
  auto e = Loaded();
  const std::string bytes = *e->Snapshot();
  testing::Lines lines;
  FieldsFn fields = [&lines](std::string_view p, std::string_view raw) {
    return lines.engine().FieldsOf(p, raw);
  };
  int64_t n = 0;
  for (auto _ : state) {
    auto fresh = std::move(*Evaluator::New({testing::MakeRule("ssh", {"1000/1d"}, {"fail"})}, {}));
    n = *fresh->Restore(bytes, kBase + 100 * kSec, fields);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvantile::eval

BENCHMARK_MAIN();
