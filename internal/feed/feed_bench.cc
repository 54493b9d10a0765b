// What a list of the largest size costs: reading and verifying its file,
// applying it to a real set in a namespace made for the run, and a sync
// whose diff changes 1% of it. Needs root, ip and nft; without them the
// kernel benchmarks report the reason and stop.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "internal/feed/carver.h"
#include "internal/feed/list.h"
#include "internal/feed/manager.h"
#include "internal/nft/table.h"
#include "internal/nft/test_namespace.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::feed {
namespace {

// 2,000,000 distinct public /32 addresses from 11.0.0.0 on, shifted by
// `offset` addresses.
std::string Body(uint32_t offset) {
  std::string body;
  body.reserve(kMaxEntries * 14);
  const uint32_t base = (11u << 24) + offset;
  for (uint32_t i = 0; i < kMaxEntries; ++i) {
    const uint32_t a = base + i;
    fmt::format_to(std::back_inserter(body), "{}.{}.{}.{}\n", a >> 24, (a >> 16) & 255,
                   (a >> 8) & 255, a & 255);
  }
  return body;
}

std::string WriteList(const testutil::TempDir& dir, const std::string& name, uint32_t offset) {
  const std::string body = Body(offset);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(body.data(), body.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  const std::string path = dir.File(name + ".set");
  std::ofstream(path) << fmt::format("# korvantile list entries={} sha256={}\n", kMaxEntries, hex)
                      << body;
  return path;
}

void BM_LoadList(benchmark::State& state) {
  testutil::TempDir dir;
  const std::string path = WriteList(dir, "big", 0);
  for (auto _ : state) {
    auto feed = LoadFile(path);
    if (!feed) state.SkipWithError(feed.error().message().c_str());
    benchmark::DoNotOptimize(feed);
  }
  state.SetItemsProcessed(state.iterations() * kMaxEntries);
}
BENCHMARK(BM_LoadList)->Unit(benchmark::kMillisecond)->Iterations(3);

// Applies the list to an empty set, then syncs to the list shifted by 1%
// (20,000 entries leave, 20,000 arrive), with range(0) nft runs at once;
// each run timed by hand.
void BM_ApplyAndSyncOnePercent(benchmark::State& state) {
  auto ns = nft::TestNamespace::Create();
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return;
  }
  testutil::TempDir dir;
  auto first = LoadFile(WriteList(dir, "big", 0));
  auto shifted = LoadFile(WriteList(dir, "big2", kMaxEntries / 100));
  if (!first || !shifted) {
    state.SkipWithError("loading the lists failed");
    return;
  }
  shifted->name = first->name;
  shifted->set = first->set;
  nft::Table table(&(*ns)->Applier());
  if (!table.Ensure()) {
    state.SkipWithError("the table could not be made");
    return;
  }
  const auto now = std::chrono::system_clock::now();
  double apply_ms = 0, sync_ms = 0;
  for (auto _ : state) {
    Manager m(&(*ns)->Applier(), log::Logger());
    m.SetParallelRuns(static_cast<int>(state.range(0)));
    const auto t0 = std::chrono::steady_clock::now();
    auto applied = m.Sync({*first}, nullptr, now);
    const auto t1 = std::chrono::steady_clock::now();
    auto synced = m.Sync({*shifted}, nullptr, now);
    const auto t2 = std::chrono::steady_clock::now();
    if (!applied || !synced) {
      state.SkipWithError((applied ? synced.error() : applied.error()).message().c_str());
      return;
    }
    apply_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    sync_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    (void)m.Sync({}, nullptr, now);  // the next run starts from an empty table
  }
  state.counters["apply_ms"] = apply_ms / state.iterations();
  state.counters["sync_1pct_ms"] = sync_ms / state.iterations();
}
BENCHMARK(BM_ApplyAndSyncOnePercent)
    ->ArgName("parallel_runs")
    ->Arg(1)
    ->Arg(kMaxParallelRuns)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// `n` exempt /32 addresses spread over the list's range, one every
// kMaxEntries / n addresses, each inside an entry.
std::vector<netaddr::Prefix> Exempt(int n) {
  std::vector<netaddr::Prefix> out;
  for (int i = 0; i < n; ++i) {
    const uint32_t a = (11u << 24) + static_cast<uint32_t>(i) * (kMaxEntries / n) + 1;
    out.push_back(netaddr::Prefix::Make(netaddr::Addr::FromV4(a), 32));
  }
  return out;
}

// The carve of a whole list through `range(0)` exempt prefixes, as a sync
// under new exemptions runs it (no nft).
void BM_CarveList(benchmark::State& state) {
  testutil::TempDir dir;
  auto list = LoadFile(WriteList(dir, "big", 0));
  if (!list) {
    state.SkipWithError(list.error().message().c_str());
    return;
  }
  const Carver carver(Exempt(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    int64_t pieces = 0;
    for (const auto& e : list->entries) pieces += static_cast<int64_t>(carver.Carve(e).size());
    benchmark::DoNotOptimize(pieces);
  }
  state.SetItemsProcessed(state.iterations() * kMaxEntries);
}
BENCHMARK(BM_CarveList)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

// A sync of a list held already, with the same digest under the same
// exemptions (`range(0)` of them): what every later configuration from the
// controller costs when the lists did not change.
void BM_UnchangedSync(benchmark::State& state) {
  auto ns = nft::TestNamespace::Create();
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return;
  }
  testutil::TempDir dir;
  auto list = LoadFile(WriteList(dir, "big", 0));
  if (!list) {
    state.SkipWithError(list.error().message().c_str());
    return;
  }
  nft::Table table(&(*ns)->Applier());
  if (!table.Ensure()) {
    state.SkipWithError("the table could not be made");
    return;
  }
  const Carver carver(Exempt(static_cast<int>(state.range(0))));
  const std::string key = "exempt:" + std::to_string(state.range(0));
  int64_t carved = 0;
  auto carve = [&](const netaddr::Prefix& p) {
    ++carved;
    return carver.Carve(p);
  };
  Manager m(&(*ns)->Applier(), log::Logger());
  const auto now = std::chrono::system_clock::now();
  const std::vector<Feed> feeds = {*list};
  m.SetCarve(carve, key);
  if (auto st = m.Sync(feeds, nullptr, now); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  carved = 0;
  for (auto _ : state) {
    m.SetCarve(carve, key);
    benchmark::DoNotOptimize(m.Sync(feeds, nullptr, now));
  }
  state.counters["carved"] = static_cast<double>(carved);
}
BENCHMARK(BM_UnchangedSync)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace korvantile::feed

BENCHMARK_MAIN();
