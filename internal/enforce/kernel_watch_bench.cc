// The kernel watch's audit and a refill of a flushed ban set at an
// attacked server's scale, against the real kernel inside a network
// namespace made for the run (root needed).
//
// BM_AuditAndRefill writes n bans in force, restores them into the table,
// then says what one element audit costs (audit_s: the watch's netlink
// dumps of every ban set and its walk over the state file), flushes
// banned4 and says what the refill of that set costs until every ban is
// back (refill_s), and what the audit after it finds.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <thread>

#include "internal/enforce/kernel_watch.h"
#include "internal/enforce/restore.h"
#include "internal/nft/test_namespace.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::enforce {
namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 5000;

errors::Status Write(store::Store& s, int n, Moment now) {
  for (int i = 0; i < n; i += kBatch) {
    if (auto st = s.Begin(); !st) return st;
    for (int j = i; j < std::min(n, i + kBatch); ++j) {
      store::Sanction ban;
      ban.value = *store::ParseValue(fmt::format("11.{}.{}.{}", j >> 16, (j >> 8) & 255, j & 255));
      ban.origin = "sshd-auth";
      ban.start = std::chrono::floor<std::chrono::seconds>(now) - 60s;
      ban.end = std::chrono::floor<std::chrono::seconds>(now) + 3600s;
      ban.enforced = true;
      if (auto id = s.AddSanction(ban); !id) return errors::Fail(std::move(id.error()));
    }
    if (auto st = s.Commit(); !st) return st;
  }
  return {};
}

// Restores every ban (of `sets` alone when given); its wall time in seconds.
double Restore(store::Store& s, nft::TestNamespace& ns, std::set<std::string> sets) {
  const auto began = std::chrono::steady_clock::now();
  const Moment now{std::chrono::nanoseconds(clock::SystemClock().NowUnixNanos())};
  auto r = StartRestore(s, nft::Table(&ns.Applier()), now, 5000, nullptr, std::move(sets));
  while (!r->Step(nullptr, nullptr).finished) std::this_thread::sleep_for(200ms);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

std::optional<KernelFinding> Audit(KernelWatch& watch, double* seconds) {
  const auto began = std::chrono::steady_clock::now();
  watch.Take({});
  watch.AuditSoon();
  for (;;) {
    if (auto f = watch.Take({}); f && f->held >= 0) {
      *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      return f;
    }
    std::this_thread::sleep_for(50ms);
  }
}

void BM_AuditAndRefill(benchmark::State& state) {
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
  const Moment now{std::chrono::nanoseconds(clock::SystemClock().NowUnixNanos())};
  if (auto st = Write(*s, n, now); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  nft::Table table(&(*ns)->Applier());
  (void)table.Ensure();
  state.counters["restore_s"] = Restore(*s, **ns, {});
  nft::NamespaceReader reader(**ns);
  KernelWatch watch(reader, *s, clock::SystemClock(), nft::Caps{});
  for (auto _ : state) {
    double audit = 0, after = 0;
    auto healthy = Audit(watch, &audit);
    state.counters["audit_s"] = audit;
    state.counters["held"] = static_cast<double>(healthy->held);
    (void)(*ns)->Applier().Apply("flush set inet korvantile banned4\n");
    double found_s = 0;
    auto lost = Audit(watch, &found_s);
    state.counters["missing_found"] = static_cast<double>(lost->missing);
    state.counters["refill_s"] = Restore(*s, **ns, lost->short_sets);
    auto back = Audit(watch, &after);
    state.counters["missing_after"] = static_cast<double>(back->missing);
  }
}
BENCHMARK(BM_AuditAndRefill)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace korvantile::enforce

BENCHMARK_MAIN();
