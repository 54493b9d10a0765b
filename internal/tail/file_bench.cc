// Reading speed of the follower over a generated auth.log.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/tail/file.h"
#include "internal/tail/schedule.h"
#include "internal/tail/watcher.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tail {
namespace {

void BM_FollowAuthLog(benchmark::State& state) {
  testutil::TempDir dir;
  const std::string path = dir.File("auth.log");
  const int lines = static_cast<int>(state.range(0));
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < lines; ++i) {
      out << "Dec 15 23:41:0" << i % 10 << " host sshd[" << 1000 + i % 5000
          << "]: pam_unix(sshd:session): session opened for user deploy by (uid=0)\n";
    }
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    File f("auth", path, {.from_start = true});
    int64_t got = 0;
    for (;;) {
      const int64_t before = got;
      auto st = f.Poll([&](const TailLine& l) {
        bytes += static_cast<int64_t>(l.text.size()) + 1;
        ++got;
      });
      if (!st || got == before) break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_FollowAuthLog)->Arg(2'000'000)->Unit(benchmark::kMillisecond);

// One read of a file that gave nothing new, with no back-off: the status
// calls and the check of the bytes before the offset that every call makes.
void BM_PollQuietFile(benchmark::State& state) {
  testutil::TempDir dir;
  const std::string path = dir.File("auth.log");
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 1000; ++i) out << "Dec 15 23:41:00 host sshd[7]: session " << i << "\n";
  }
  File f("auth", path, {.from_start = true});
  while (true) {
    int got = 0;
    if (!f.Poll([&](const TailLine&) { ++got; }) || got == 0) break;
  }
  for (auto _ : state) {
    auto st = f.Poll([](const TailLine&) {});
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_PollQuietFile);

// What quiet files on a local file system cost while nothing is written:
// with their open files watched (the second argument 1), none is due; where
// they cannot be watched (0: inotify's watches all taken), each is due every
// kGrowthCheckNanos for one look at its open file's size. An iteration is
// the passes of one such period over all the files, as the agent's main
// loop makes them; its time is the period's cost.
void BM_QuietWatchedFilesSizeLooks(benchmark::State& state) {
  testutil::TempDir dir;
  clock::FakeClock clock;
  Watcher watcher(WatcherOptions{.watch_files = state.range(1) != 0});
  Schedule schedule;
  std::vector<std::unique_ptr<File>> files;
  for (int i = 0; i < state.range(0); ++i) {
    const std::string path = dir.File("app" + std::to_string(i) + ".log");
    std::ofstream(path, std::ios::binary) << "Dec 15 23:41:00 host app[7]: started\n";
    files.push_back(std::make_unique<File>(
        path, path,
        FileOptions{.from_start = true, .idle_every_nanos = kGrowthCheckNanos, .clock = &clock,
                    .watcher = &watcher, .schedule = &schedule}));
  }
  constexpr int64_t kPass = 200'000'000;
  std::vector<File*> due;
  const auto pass = [&] {
    (void)watcher.Dispatch();
    schedule.Due(clock.MonotonicNanos(), &due);
    for (File* f : due) (void)f->Poll([](const TailLine&) {});
    clock.Advance(kPass);
  };
  for (int i = 0; i < 100; ++i) pass();  // read, then quiet
  int64_t looked = 0;
  for (auto _ : state) {
    for (int64_t t = 0; t < kGrowthCheckNanos; t += kPass) {
      pass();
      looked += static_cast<int64_t>(due.size());
    }
  }
  state.counters["looks_per_period"] =
      benchmark::Counter(static_cast<double>(looked) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_QuietWatchedFilesSizeLooks)
    ->Args({10'000, 1})
    ->Args({10'000, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvantile::tail

BENCHMARK_MAIN();
