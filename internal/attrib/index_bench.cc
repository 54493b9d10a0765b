/*
 * Times Index::Add, Index::Lookup and Format::Read, with the addresses, the filled index and the
 * parsed format made ready before the timed loops.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/attrib/format.h"
#include "internal/attrib/index.h"

namespace korvantile::attrib {
namespace {

constexpr int64_t kT = 1760097336;

std::vector<std::string> Addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back("198.51." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256));
  return out;
}

// The agent's pattern: adds at the pace of the access log, a prune per pass.
void BM_IndexAdd(benchmark::State& state) {
  Index idx;
  auto ips = Addresses(5000);
  int64_t i = 0;
  for (auto _ : state) {
    // A thousand adds share a second and use different addresses, so each add makes a new key. The
    // cap of 100000 keys is met after 100 such seconds, before the 300-second age limit, so
    // eviction drops the old keys and Prune finds none.
    idx.Add(ips[i % ips.size()], kT + i / 1000, 1024 + i % 60000, "GET /index.html HTTP/1.1",
            "shop");
    if (i % 1000 == 0) idx.Prune(kT + i / 1000);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexAdd);

void BM_IndexLookup(benchmark::State& state) {
  Index idx;
  auto ips = Addresses(5000);
  for (int i = 0; i < 100000; ++i)
    idx.Add(ips[i % ips.size()], kT + i / 1000, 1024 + i, "GET /a HTTP/1.1", "h");
  int64_t i = 0;
  for (auto _ : state) {
    // Counting seconds from kT, the address at index a was added only in seconds s where s % 5
    // equals a / 1000, so lookups end in the asked second, in a neighbouring one or with nothing.
    benchmark::DoNotOptimize(idx.Lookup(ips[i % ips.size()], kT + i % 100, "GET", "/a", ""));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexLookup);

void BM_FormatRead(benchmark::State& state) {
  auto f = ParseFormat(
      R"($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent "$http_referer" )"
      R"("$http_user_agent" $remote_port $host)");
  const std::string line =
      R"(203.0.113.9 - - [10/Oct/2025:13:55:36 +0200] "GET /a?b=1 HTTP/1.1" 200 512 "-" "Mozilla/5.0" 51234 shop)";
  for (auto _ : state) benchmark::DoNotOptimize(f->Read(line));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatRead);

}  // namespace
}  // namespace korvantile::attrib

BENCHMARK_MAIN();
