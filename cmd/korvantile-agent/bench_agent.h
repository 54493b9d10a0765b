// Helpers of the benchmarks that run the built agent (flood_bench.cc,
// faults_bench.cc): which agent to measure, its harness, and a state file
// of bans in force written before it starts.
//
// Benchmark-only; plain functions.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/testutil/agent_harness.h"

namespace korvantile::bench {

// The agent to measure: KORVANTILE_AGENT when set (an older build, to
// compare), else the one built beside the benchmark.
inline std::string AgentBinary() {
  const char* other = std::getenv("KORVANTILE_AGENT");
  return other != nullptr && *other != '\0' ? other : AGENT_BINARY;
}

// A harness of the agent to measure; null (the state skipped) without a
// namespace.
inline std::unique_ptr<testutil::AgentHarness> Made(benchmark::State& state) {
  auto h = testutil::AgentHarness::Create(AgentBinary());
  if (!h) {
    state.SkipWithError(("no network namespace: " + h.error().message()).c_str());
    return nullptr;
  }
  return std::move(*h);
}

// The address of stored ban i: 11.x.y.z.
inline std::string Stored(int i) {
  return fmt::format("11.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255);
}

// Writes `bans` bans in force for an hour more into the state file, before
// the agent starts, 50,000 a transaction; whether it could.
inline bool StoreBans(const testutil::AgentHarness& h, int bans) {
  h.Write("state/.keep", "");
  auto s = store::Store::Open(h.StatePath());
  if (!s) return false;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  for (int i = 0; i < bans; i += 50'000) {
    if (!s->Begin()) return false;
    for (int j = i; j < std::min(bans, i + 50'000); ++j) {
      store::Sanction ban;
      ban.value = *store::ParseValue(Stored(j));
      ban.origin = "refused";
      ban.start = now - std::chrono::seconds(60);
      ban.end = now + std::chrono::seconds(3600);
      ban.enforced = true;
      if (!s->AddSanction(ban)) return false;
    }
    if (!s->Commit()) return false;
  }
  return true;
}

}  // namespace korvantile::bench
