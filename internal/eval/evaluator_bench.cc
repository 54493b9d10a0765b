// Speed of Process: one hot offender and 100,000 offenders, for an ip rule,
// a distinct rule and a rule with negative weights; a replay of bursts
// under a rule shaped as the shipped ssh rule, with the allocations it
// makes per line; memory per held line;
// an idle sweep of a million offenders in a day's window;
// snapshot and restore of 200,000 lines; the hits file of 100,000 and
// 1,000,000 one-hit offenders under three thresholds, written and read back
// through a real file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "internal/eval/evaluator.h"
#include "internal/eval/test_support.h"

namespace {

// Every allocation of the program is counted, for the allocations a replay
// makes per line (BM_ReplayBursts).
std::atomic<int64_t> allocations{0};

// Out of line, so that the compiler does not pair a free it sees inlined
// with an operator new it knows.
[[gnu::noinline]] void* Take(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void Give(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(size_t n) {
  if (void* p = Take(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }

namespace korvantile::eval {
namespace {

using testing::kBase;
using testing::kSec;

using Rules = std::vector<std::shared_ptr<config::Rule>>;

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

// A replay of 200,000 lines of 50,000 offenders in bursts of four refused
// logins two seconds apart, every tenth offender logging in after its
// burst, under a rule of the shipped ssh rule's thresholds whose logins take
// three points back: the lines that a dry run over an auth log judges.
void BM_ReplayBursts(benchmark::State& state) {
  constexpr int kOffenders = 50000;
  constexpr int kBurst = 4;
  testing::Lines lines;
  std::vector<Event> events;
  for (int o = 0; o < kOffenders; ++o) {
    const std::string ip = "10." + std::to_string(o / 65536 % 256) + "." +
                           std::to_string(o / 256 % 256) + "." + std::to_string(o % 256);
    const double start = o * 0.5;
    for (int k = 0; k < kBurst; ++k) {
      events.push_back(lines.At(start + 2 * k, "fail", ip + " user u" + std::to_string(k)));
    }
    if (o % 10 == 0) events.push_back(lines.At(start + 2 * kBurst, "ok", ip + " user u0"));
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.unix_nanos < b.unix_nanos;
  });
  const Rules rules = {
      testing::MakeRule("ssh", {"3/1m", "5/24h", "10/30d", "12/30s"}, {"fail", "ok:-3"})};
  std::map<std::string, int64_t, std::less<>> per_parser;
  for (const Event& ev : events) ++per_parser[ev.parser];
  int64_t triggers = 0;
  int64_t allocated = 0;
  for (auto _ : state) {
    auto r = std::move(*Replayer::New(rules, {}, static_cast<int64_t>(events.size()), per_parser));
    const auto sink = [&](Trigger&& t) { triggers += !t.evidence.empty(); };
    const int64_t before = allocations.load(std::memory_order_relaxed);
    for (const Event& ev : events) r->Feed(ev, sink);
    r->Finish(sink, nullptr);
    allocated += allocations.load(std::memory_order_relaxed) - before;
    state.PauseTiming();
    r.reset();
    state.ResumeTiming();
  }
  const auto fed = static_cast<double>(state.iterations()) * static_cast<double>(events.size());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.counters["allocations_per_line"] = static_cast<double>(allocated) / fed;
  state.counters["triggers"] =
      static_cast<double>(triggers) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReplayBursts)->Unit(benchmark::kMillisecond);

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

// Budgets that hold every line of the offenders.
Options Holding(int offenders) {
  Options o;
  o.max_groups = offenders;
  o.max_events_total = 3 * static_cast<int64_t>(offenders);
  return o;
}

// The heap one tracked offender costs: 100,000 offenders with one line each
// (a failed login as the agent reads it), counted by a rule of one
// threshold and, with 5 internal rules, also by a rule of four thresholds,
// as the shipped ssh rule beside a rule of one's own.
void BM_BytesPerOffender(benchmark::State& state) {
  constexpr int kOffenders = 100000;
  Rules rules = {testing::MakeRule("refused", {"3/1m"}, {"fail"})};
  if (state.range(0) == 5) {
    rules.push_back(testing::MakeRule("ssh", {"12/30s", "3/1m", "5/24h", "10/30d"}, {"fail"}));
  }
  Options holding = Holding(kOffenders);
  holding.max_events_total = 8 * kOffenders;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    testing::Lines lines;
    std::vector<Event> events;
    events.reserve(kOffenders);
    for (int o = 0; o < kOffenders; ++o) {
      const std::string ip = "10." + std::to_string(o / 65536 % 256) + "." +
                             std::to_string(o / 256 % 256) + "." + std::to_string(o % 256);
      events.push_back(lines.At(o * 0.0001, "fail",
                                ip + " port " + std::to_string(1024 + o % 60000) + " ssh2 user oper"));
    }
    auto e = std::move(*Evaluator::New(rules, holding));
    for (const Event& ev : events) e->Process(ev);
    // The events go (their array too): what stays is what the evaluator keeps.
    std::vector<Event>().swap(events);
    const size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_offender"] =
        static_cast<double>(after - before) / static_cast<double>(kOffenders);
    state.counters["entries_per_offender"] = static_cast<double>(e->Events()) / kOffenders;
  }
}

BENCHMARK(BM_BytesPerOffender)->ArgNames({"internal_rules"})->Arg(1)->Arg(5)->Iterations(1)->Unit(
    benchmark::kMillisecond);

// An idle sweep of 1,000,000 offenders tracked in a day's window, their
// lines spread over the day and an hour: each sweep (every 30 s of the
// wall clock, once no line comes) takes the few hundred whose day is over.
// The time is that of one whole sweep, over the Ticks it is spread across.
void BM_IdleSweep(benchmark::State& state) {
  constexpr int kOffenders = 1'000'000;
  constexpr double kSpread = 25 * 3600.0;  // seconds
  testing::Lines lines;
  auto e = std::move(*Evaluator::New({testing::MakeRule("ssh", {"5/24h"}, {"fail"})},
                                     Holding(kOffenders)));
  for (int o = 0; o < kOffenders; ++o) {
    const std::string ip = "10." + std::to_string(o / 65536 % 256) + "." +
                           std::to_string(o / 256 % 256) + "." + std::to_string(o % 256);
    e->Process(lines.At(o * kSpread / kOffenders, "fail", ip + " port 22 ssh2"));
  }
  int64_t now = kBase + static_cast<int64_t>(kSpread * kSec);
  const auto sweep = [&] {
    now += 30 * kSec;
    for (int i = 0; i < 70; ++i) e->Tick(now);
  };
  // Line time stalls, then the first sweeps take the groups of the hour
  // before the day and walk every table once.
  for (int i = 0; i < 4; ++i) sweep();
  const int64_t groups = e->Groups();
  for (auto _ : state) sweep();
  state.counters["swept_per_sweep"] = static_cast<double>(groups - e->Groups()) /
                                      static_cast<double>(state.iterations());
  state.counters["groups"] = static_cast<double>(e->Groups());
}
BENCHMARK(BM_IdleSweep)->Iterations(100)->Unit(benchmark::kMillisecond);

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

std::shared_ptr<config::Rule> ThreeThresholds() {
  return testing::MakeRule("ssh", {"5/10m", "20/1h", "100/1d"}, {"fail"});
}

double Mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// What restoring a hits file into a fresh evaluator gave: the hits, the
// file's bytes, and the heap above `before` at its highest (sampled at
// every read) and once the restore was done.
struct FileRestore {
  errors::Result<int64_t> hits;
  size_t bytes = 0;
  size_t peak = 0;
  size_t held = 0;
};

// Restores the file at path as the agent does at start; only the restore
// itself is timed when `timed` is given, the state being paused on entry.
FileRestore RestoreFile(const char* path, int offenders, size_t before,
                        benchmark::State* timed) {
  testing::Lines lines;
  FieldsFn fields = [&lines](std::string_view p, std::string_view raw) {
    return lines.engine().FieldsOf(p, raw);
  };
  auto b = std::move(*Evaluator::New({ThreeThresholds()}, Holding(offenders)));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  FileRestore out{0};
  ByteReader read = [&](char* into, size_t cap) -> errors::Result<size_t> {
    out.peak = std::max(out.peak, mallinfo2().uordblks - before);
    const ssize_t n = ::read(fd, into, cap);
    out.bytes += n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0 ? static_cast<size_t>(n) : 0;
  };
  if (timed != nullptr) timed->ResumeTiming();
  out.hits = b->Restore(read, testing::kBase + 100 * kSec, fields);
  if (timed != nullptr) timed->PauseTiming();
  ::close(fd);
  out.held = mallinfo2().uordblks - before;
  out.peak = std::max(out.peak, out.held);
  return out;
}

// Saves the hits of `offenders` one-hit offenders (each line held by the
// three internal rules) to a file and restores them into a new evaluator
// as the agent does at start. Counters: the file's bytes per hit, hits
// restored per second, the heap the writing evaluator held, and the
// highest heap seen during the restore (sampled at every read of the file).
void BM_HitsFile(benchmark::State& state) {
  const int offenders = static_cast<int>(state.range(0));
  char made[] = "/tmp/hits_bench_XXXXXX";
  const char* kept = std::getenv("KORVANTILE_HITS_FILE");
  const int fd = kept != nullptr ? -1 : ::mkstemp(made);
  if (kept == nullptr && fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  if (fd >= 0) ::close(fd);
  const char* path = kept != nullptr ? kept : made;
  for (auto _ : state) {
    state.PauseTiming();
    const size_t base = mallinfo2().uordblks;
    size_t held = 0;
    // The writer stays until the restore is done: freed, it would leave the
    // restore a fragmented heap that a starting agent does not have.
    std::unique_ptr<Evaluator> a;
    {
      testing::Lines lines;
      a = std::move(*Evaluator::New({ThreeThresholds()}, Holding(offenders)));
      for (int o = 0; o < offenders; ++o) {
        const std::string ip = "10." + std::to_string(o / 65536 % 256) + "." +
                               std::to_string(o / 256 % 256) + "." + std::to_string(o % 256);
        a->Process(lines.At(o * 0.0001, "fail", ip + " port " + std::to_string(1024 + o % 60000) +
                                                     " ssh2 user root"));
      }
      held = mallinfo2().uordblks - base;
      FILE* out = std::fopen(path, "w");
      const auto began = std::chrono::steady_clock::now();
      auto st = a->SnapshotTo([out](std::string_view piece) -> errors::Status {
        std::fwrite(piece.data(), 1, piece.size(), out);
        return {};
      });
      std::fclose(out);
      state.counters["save_seconds"] = std::chrono::duration<double>(
                                           std::chrono::steady_clock::now() - began)
                                           .count();
      if (!st) state.SkipWithError(st.error().message().c_str());
    }
    const FileRestore r = RestoreFile(path, offenders, mallinfo2().uordblks, &state);
    if (!r.hits) {
      state.SkipWithError(r.hits.error().message().c_str());
      return;
    }
    state.counters["hits"] = static_cast<double>(*r.hits);
    state.counters["bytes_per_hit"] = static_cast<double>(r.bytes) / offenders;
    state.counters["written_held_mib"] = Mib(held);
    state.counters["restore_peak_mib"] = Mib(r.peak);
    state.counters["restored_held_mib"] = Mib(r.held);
    a.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * offenders);
  if (kept == nullptr) ::unlink(path);
}
BENCHMARK(BM_HitsFile)
    ->ArgNames({"offenders"})
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What a save of the hits of 1,000,000 one-hit offenders (each line held
// by the three internal rules) costs its owner when taken in steps of the
// argument's buckets, as the agent's main loop does (the copy) beside what
// is done off it (the encoding, here into memory): the longest step and the
// steps' sum, against the whole snapshot taken at once.
void BM_SnapshotInSteps(benchmark::State& state) {
  constexpr int kOffenders = 1'000'000;
  const auto buckets = static_cast<size_t>(state.range(0));
  testing::Lines lines;
  auto a = std::move(*Evaluator::New({ThreeThresholds()}, Holding(kOffenders)));
  for (int o = 0; o < kOffenders; ++o) {
    const std::string ip = "10." + std::to_string(o / 65536 % 256) + "." +
                           std::to_string(o / 256 % 256) + "." + std::to_string(o % 256);
    a->Process(lines.At(o * 0.0001, "fail", ip + " port " + std::to_string(1024 + o % 60000) +
                                                 " ssh2 user root"));
  }
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  for (auto _ : state) {
    const auto whole_began = Clock::now();
    auto whole = a->Snapshot();
    const double whole_s = seconds(Clock::now() - whole_began);
    Clock::duration longest{}, copying{};
    int steps = 0;
    auto copy = a->BeginSnapshot();
    for (bool done = false; !done; ++steps) {
      const auto began = Clock::now();
      done = a->CopyStep(*copy, buckets);
      const auto took = Clock::now() - began;
      longest = std::max(longest, took);
      copying += took;
    }
    const auto encode_began = Clock::now();
    std::string bytes;
    auto st = copy->WriteTo([&bytes](std::string_view piece) -> errors::Status {
      bytes.append(piece);
      return {};
    });
    const double encode_s = seconds(Clock::now() - encode_began);
    const auto release_began = Clock::now();
    copy.reset();
    const double release_s = seconds(Clock::now() - release_began);
    if (!st || !whole || whole->size() != bytes.size()) {
      state.SkipWithError("the snapshot in steps differs from the whole one");
      return;
    }
    state.counters["whole_on_loop_s"] = whole_s;
    state.counters["longest_step_ms"] = seconds(longest) * 1000;
    state.counters["steps"] = steps;
    state.counters["copy_on_loop_s"] = seconds(copying);
    state.counters["release_on_loop_ms"] = release_s * 1000;
    state.counters["encode_off_loop_s"] = encode_s;
    state.counters["mib"] = Mib(bytes.size());
  }
}
BENCHMARK(BM_SnapshotInSteps)
    ->ArgName("buckets")
    ->Arg(65536)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The restore alone, of a file that BM_HitsFile left in the environment's
// KORVANTILE_HITS_FILE, in a process of its own as at an agent's start (the
// heap of the writing run is not there): run BM_HitsFile with it set, then
// this one of the same number of offenders.
void BM_HitsFileRestore(benchmark::State& state) {
  const char* path = std::getenv("KORVANTILE_HITS_FILE");
  if (path == nullptr) {
    state.SkipWithError("KORVANTILE_HITS_FILE is not set");
    return;
  }
  const int offenders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const FileRestore r = RestoreFile(path, offenders, mallinfo2().uordblks, nullptr);
    if (!r.hits) {
      state.SkipWithError(r.hits.error().message().c_str());
      return;
    }
    state.counters["hits"] = static_cast<double>(*r.hits);
    state.counters["restore_peak_mib"] = Mib(r.peak);
    state.counters["hits_per_second"] =
        benchmark::Counter(static_cast<double>(*r.hits), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_HitsFileRestore)
    ->ArgNames({"offenders"})
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvantile::eval

BENCHMARK_MAIN();
