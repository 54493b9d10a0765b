// Reading speed of the follower over a generated auth.log.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "internal/tail/file.h"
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

}  // namespace
}  // namespace korvantile::tail

BENCHMARK_MAIN();
