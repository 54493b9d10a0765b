// Lookups of addresses through the resolver, in a country database of a
// few thousand networks (IPv6 tree, IPv4 under it, 28-bit records).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "geoip/db_writer_testing.h"
#include "geoip/resolver.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::geoip {
namespace {

namespace w = testing;

const char* const kCountries[] = {"FR", "DE", "NL", "BE", "IT", "ES", "PT", "PL"};

void BM_LookupAddr(benchmark::State& state) {
  std::vector<w::Network> networks;
  // 4096 networks of /12 cover the IPv4 space; every eighth is split
  // into /16s, so the walk depth varies.
  for (uint32_t i = 0; i < 4096; ++i) {
    const std::string country = kCountries[i % 8];
    if (i % 8 != 0) {
      networks.push_back({netaddr::Addr::FromV4(i << 20).ToString() + "/12",
                          w::CountryRecord(country, "Country")});
      continue;
    }
    for (uint32_t j = 0; j < 16; ++j) {
      networks.push_back({netaddr::Addr::FromV4(i << 20 | j << 16).ToString() + "/16",
                          w::CountryRecord(kCountries[j % 8], "Country")});
    }
  }
  testutil::TempDir dir;
  const auto bytes = w::Build(networks, w::Meta{});
  dir.Write("c.mmdb", bytes);
  Resolver r;
  if (!r.Load(dir.File("c.mmdb"), "")) state.SkipWithError("load failed");
  uint32_t x = 1;
  int64_t found = 0;
  for (auto _ : state) {
    x = x * 1664525u + 1013904223u;
    const AddrInfo info = r.LookupAddr(netaddr::Addr::FromV4(x));
    found += info.country.empty() ? 0 : 1;
    benchmark::DoNotOptimize(info);
  }
  state.counters["found"] = benchmark::Counter(static_cast<double>(found) / state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupAddr)->Iterations(3'000'000);

}  // namespace
}  // namespace korvantile::geoip

BENCHMARK_MAIN();
