// Reading and writing speed of configuration-sized and larger YAML texts.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/yaml/reader.h"
#include "internal/yaml/writer.h"

namespace korvantile::yaml {
namespace {

// A rules file of `n` rules, each a small mapping with a list and a comment.
std::string Rules(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    s += "rule-" + id + ":\n  log: ssh   # the input\n  threshold: 5/10m\n  parsers:\n";
    s += "    - {parser: ssh-fail-" + id +
         ", weight: 2}\n    - regex: '^Failed .* from (?P<ip>\\S+)'\n";
    s += "  countries: [FR, MA]\n  about: \"héllo, wörld\"\n";
  }
  return s;
}

void BM_ReadRules(benchmark::State& state) {
  const std::string src = Rules(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto doc = ParseFirst(src);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_ReadRules)->Arg(1)->Arg(100)->Arg(10000);

void BM_WriteMapping(benchmark::State& state) {
  for (auto _ : state) {
    Writer w;
    for (int i = 0; i < state.range(0); ++i) {
      w.Key("key-" + std::to_string(i)).BeginMapping().Key("state").Scalar("on");
      w.Key("path")
          .Scalar("/var/log/auth.log")
          .Key("ports")
          .BeginSequence()
          .Int(22)
          .EndSequence()
          .EndMapping();
    }
    auto out = w.Finish();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteMapping)->Arg(100);

}  // namespace
}  // namespace korvantile::yaml

BENCHMARK_MAIN();
