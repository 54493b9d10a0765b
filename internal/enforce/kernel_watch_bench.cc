// The kernel watch's audit and a refill of a flushed ban set at an
// attacked server's scale, against the real kernel inside a network
// namespace made for the run (root needed).
//
// BM_AuditAndRefill writes n bans in force, restores them into the table,
// then says what one element audit costs (audit_s: the watch's netlink
// dumps of every ban set and its walk over the state file), flushes
// banned4 and says what the refill of that set costs until every ban is
// back (refill_s), and what the audit after it finds.
//
// BM_Repair writes n bans in force and restores them, then makes each fault
// in turn (argument 2: one element deleted, a set flushed, the table
// deleted, "flush ruleset") and runs the repair as the agent does (the
// watch on its task, KernelRepair every 2 s, the restore's refill and a
// flush of the enforcer every 200 ms pass). It says when the repair acted
// (acted_s), when what it put back was in (back_s: the refill ended, or the
// elements put back alone were flushed) and when an audit first found every
// ban in force held (converged_s; asked for once back_s is reached, as
// elements the kernel's news named and that were put back ask for none),
// each from the fault. The repair deletes nothing, so no ban is missing for
// longer than from the fault to back_s.
//
// BM_LossDuringRestore writes n bans in force into an empty table by the
// restore the agent runs at its start (the watch told of it), and makes
// the fault (argument 2: a set flushed, the table deleted, "flush
// ruleset") once half of the bans are in. It says when the restore that
// puts everything back ended (back_s) and when an audit after it found
// every ban held (converged_s), each from the fault, and the restore's own
// time without a fault (restore_s).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "internal/enforce/kernel_repair.h"
#include "internal/enforce/kernel_watch.h"
#include "internal/enforce/restore.h"
#include "internal/nft/probe.h"
#include "internal/nft/test_namespace.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::enforce {
namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 5000;

Moment Now() { return Moment{std::chrono::nanoseconds(clock::SystemClock().NowUnixNanos())}; }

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
  auto r = StartRestore(s, nft::Table(&ns.Applier()), Now(), 5000, nullptr, std::move(sets));
  while (!r->Step(nullptr, nullptr).finished) std::this_thread::sleep_for(200ms);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

std::optional<KernelFinding> Audit(KernelWatch& watch, double* seconds) {
  const auto began = std::chrono::steady_clock::now();
  watch.Take({}, std::numeric_limits<int64_t>::max());
  watch.AuditSoon();
  for (;;) {
    if (auto f = watch.Take({}, std::numeric_limits<int64_t>::max()); f && f->held >= 0) {
      *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      return f;
    }
    std::this_thread::sleep_for(50ms);
  }
}

// A namespace and a state file holding the benchmark's first argument in
// bans in force; nullopt (the benchmark skipped, saying why) when either
// cannot be made.
struct Setup {
  std::unique_ptr<nft::TestNamespace> ns;
  testutil::TempDir dir;
  std::optional<store::Store> store;
};

std::unique_ptr<Setup> Prepare(benchmark::State& state) {
  auto made = std::make_unique<Setup>();
  auto ns = nft::TestNamespace::Create();
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return nullptr;
  }
  made->ns = std::move(*ns);
  auto s = store::Store::Open(made->dir.File("agent.db"));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return nullptr;
  }
  made->store.emplace(std::move(*s));
  if (auto st = Write(*made->store, static_cast<int>(state.range(0)), Now()); !st) {
    state.SkipWithError(st.error().message().c_str());
    return nullptr;
  }
  return made;
}

void BM_AuditAndRefill(benchmark::State& state) {
  std::unique_ptr<Setup> setup = Prepare(state);
  if (!setup) return;
  auto& ns = setup->ns;
  auto& s = setup->store;
  nft::Table table(&ns->Applier());
  (void)table.Ensure();
  state.counters["restore_s"] = Restore(*s, *ns, {});
  nft::NamespaceReader reader(*ns);
  KernelWatch watch(reader, *s, clock::SystemClock(), nft::Caps{});
  for (auto _ : state) {
    double audit = 0, after = 0;
    auto healthy = Audit(watch, &audit);
    state.counters["audit_s"] = audit;
    state.counters["held"] = static_cast<double>(healthy->held);
    (void)ns->Applier().Apply("flush set inet korvantile banned4\n");
    double found_s = 0;
    auto lost = Audit(watch, &found_s);
    state.counters["missing_found"] = static_cast<double>(lost->missing);
    state.counters["refill_s"] = Restore(*s, *ns, lost->short_sets);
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

// The agent's part: its refill on a restore of its own (the watch told of
// it, as the agent's restore driver tells it), the flush.
class Host : public RepairHost {
 public:
  Host(store::Store& store, nft::Table& table, Enforcer& enforcer, Watch& watch)
      : store_(store), table_(table), enforcer_(enforcer), watch_(watch) {}
  bool Restoring() const override { return restorer_ != nullptr; }
  bool Reasserting() const override { return false; }
  void Refill(int64_t now, std::set<std::string> sets) override {
    watch_.Restoring(true);
    restorer_.reset();
    restorer_ = StartRestore(store_, table_, Moment(std::chrono::nanoseconds(now)), 5000, nullptr,
                             std::move(sets));
    ++refills_;
  }
  void TableRemade() override {}
  void Flush() override { (void)enforcer_.Flush(kWholeFlush); }
  void CountError() override {}
  // One pass: the refill's pages handed over; whether it ended now.
  bool Step(KernelRepair& repair) {
    if (!restorer_) return false;
    auto step = restorer_->Step(nullptr, [&](const std::vector<nft::Element>& refused, Moment at) {
      enforcer_.Refused(refused, at);
    });
    restored_ += step.count;
    if (!step.finished) return false;
    repair.RestoreEnded(0, restorer_->Failures(), "");
    restorer_.reset();
    watch_.Restoring(false);
    return true;
  }
  int refills() const { return refills_; }
  int64_t restored() const { return restored_; }

 private:
  store::Store& store_;
  nft::Table& table_;
  Enforcer& enforcer_;
  Watch& watch_;
  std::unique_ptr<Restorer> restorer_;
  int refills_ = 0;
  int64_t restored_ = 0;
};

constexpr const char* kFaults[] = {
    "delete element inet korvantile banned4 { 11.0.16.0 }\n",
    "flush set inet korvantile banned4\n",
    "delete table inet korvantile\n",
    "flush ruleset\n",
};

void BM_Repair(benchmark::State& state) {
  std::unique_ptr<Setup> setup = Prepare(state);
  if (!setup) return;
  auto& ns = setup->ns;
  auto& s = setup->store;
  const int n = static_cast<int>(state.range(0));
  auto caps = nft::Probe(ns->Applier());
  if (!caps) {
    state.SkipWithError(caps.error().message().c_str());
    return;
  }
  nft::Table table(&ns->Applier());
  table.SetCaps(*caps);
  (void)table.Ensure();
  state.counters["restore_s"] = Restore(*s, *ns, {});
  Enforcer enforcer(&*s, &table);
  nft::NamespaceReader reader(*ns);
  KernelWatch watch(reader, *s, clock::SystemClock(), *caps);
  Host host(*s, table, enforcer, watch);
  KernelRepair repair(&watch, enforcer, table, *s, log::Logger(), host);
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  // The audits that find every ban held, as before the fault.
  const auto began = std::chrono::steady_clock::now();
  while (!(repair.Held() == n && repair.Expected() == n) && since(began) < 1200) {
    repair.Step(clock::SystemClock().NowUnixNanos());
    watch.AuditSoon();
    std::this_thread::sleep_for(500ms);
  }
  const char* fault = kFaults[state.range(1)];
  for (auto _ : state) {
    (void)ns->Applier().Apply(fault);
    const auto at = std::chrono::steady_clock::now();
    const int64_t audits = repair.Audits();
    const int refills = host.refills();
    double acted = -1, back = -1, converged = -1;
    int64_t audits_back = -1;
    auto next_repair = at;
    while (converged < 0 && since(at) < 1800) {
      std::this_thread::sleep_for(200ms);
      const bool ended = host.Step(repair);
      const bool pending = enforcer.Pending() > 0;
      (void)enforcer.Flush();
      if (std::chrono::steady_clock::now() >= next_repair) {
        next_repair += 2s;
        repair.Step(clock::SystemClock().NowUnixNanos());
      }
      if (acted < 0 && (host.refills() > refills || enforcer.Pending() > 0 || pending)) {
        acted = since(at);
      }
      if (back < 0 && (ended || (pending && host.refills() == refills))) {
        back = since(at);
        audits_back = repair.Audits();
        // What the news named and was put back asks for no audit; the
        // benchmark asks for one to see every ban held.
        watch.AuditSoon();
      }
      if (back >= 0 && !host.Restoring() && repair.Audits() > std::max(audits, audits_back) &&
          repair.Held() == n && repair.Expected() == n) {
        converged = since(at);
      }
    }
    state.counters["acted_s"] = acted;
    state.counters["back_s"] = back;
    state.counters["converged_s"] = converged;
  }
}
BENCHMARK(BM_Repair)
    ->ArgsProduct({{20'000, 100'000, 1'000'000}, {0, 1, 2, 3}})
    ->ArgNames({"bans", "fault"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_LossDuringRestore(benchmark::State& state) {
  std::unique_ptr<Setup> setup = Prepare(state);
  if (!setup) return;
  auto& ns = setup->ns;
  auto& s = setup->store;
  const int n = static_cast<int>(state.range(0));
  auto caps = nft::Probe(ns->Applier());
  if (!caps) {
    state.SkipWithError(caps.error().message().c_str());
    return;
  }
  nft::Table table(&ns->Applier());
  table.SetCaps(*caps);
  (void)table.Ensure();
  state.counters["restore_s"] = Restore(*s, *ns, {});
  (void)ns->Applier().Apply("flush set inet korvantile banned4\n");
  Enforcer enforcer(&*s, &table);
  nft::NamespaceReader reader(*ns);
  KernelWatch watch(reader, *s, clock::SystemClock(), *caps);
  Host host(*s, table, enforcer, watch);
  KernelRepair repair(&watch, enforcer, table, *s, log::Logger(), host);
  auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };
  // The agent's passes: the restore's pages, the flush, the repair every 2 s.
  auto next_repair = std::chrono::steady_clock::now();
  auto pass = [&] {
    std::this_thread::sleep_for(200ms);
    const bool ended = host.Step(repair);
    (void)enforcer.Flush();
    if (std::chrono::steady_clock::now() >= next_repair) {
      next_repair += 2s;
      repair.Step(clock::SystemClock().NowUnixNanos());
    }
    return ended;
  };
  const char* fault = kFaults[state.range(1)];
  for (auto _ : state) {
    host.Refill(clock::SystemClock().NowUnixNanos(), {});  // the start-up restore
    while (host.restored() < n / 2 && host.Restoring()) pass();
    (void)ns->Applier().Apply(fault);
    const auto at = std::chrono::steady_clock::now();
    const int refills = host.refills();
    double back = -1, converged = -1;
    int64_t audits_back = -1;
    while (converged < 0 && since(at) < 1800) {
      pass();
      if (back < 0 && !host.Restoring() && host.refills() > refills) {
        back = since(at);
        audits_back = repair.Audits();
        watch.AuditSoon();
      }
      if (back >= 0 && !host.Restoring() && repair.Audits() > audits_back &&
          repair.Held() == n && repair.Expected() == n) {
        converged = since(at);
      }
    }
    state.counters["back_s"] = back;
    state.counters["converged_s"] = converged;
    state.counters["refills"] = host.refills() - refills;
  }
}
BENCHMARK(BM_LossDuringRestore)
    ->ArgsProduct({{20'000, 100'000, 1'000'000}, {1, 2, 3}})
    ->ArgNames({"bans", "fault"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace korvantile::enforce

BENCHMARK_MAIN();
