// Restoring stored bans and flushing new ones, against the real nft inside
// a network namespace made for the run (root needed).
//
// BM_Restore writes its bans as the agent does (batches of 5000, each ban
// with a report text and one evidence line), then restores them and says
// what the restore cost: the process's peak resident memory over the
// restore alone (VmHWM, reset before it through clear_refs) and over the
// writing, SQLite's own peak allocation during the restore, and the sizes of
// the state file and its write-ahead log after the writing and after the
// restore.
//
// BM_FlushBacklog stages its argument's bans at once, as a replay after a
// crash in a flood decides them, and runs the flushes of the agent's passes
// (each within the enforcer's budget) until the kernel holds every one. It
// says what a pass costs the main loop beside nft's own run: the flush's
// time outside nft (the scripts' building included), the first flush's,
// the mean and per change applied, and what handing the unsettled values to
// the kernel's watch costs (every housekeeping does).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/enforce/enforcer.h"
#include "internal/enforce/kernel_watch.h"
#include "internal/enforce/restore.h"
#include "internal/nft/test_namespace.h"
#include "internal/store/sanction_value.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::enforce {
namespace {

using namespace std::chrono_literals;

const Moment kNow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

constexpr int kBatch = 5000;  // bans per batch when writing, as the agent's commits

store::Sanction Ban(int i, int net) {
  store::Sanction s;
  s.value = *store::ParseValue(fmt::format("10.{}.{}.{}", net, (i >> 8) & 0xff, i & 0xff));
  if (i >= 65536) {
    s.value = *store::ParseValue(fmt::format("2001:db8:{:x}:{:x}::{:x}", net, i >> 16, i & 0xffff));
  }
  s.origin = "sshd-auth";
  s.threshold = "3/10m";
  s.start = std::chrono::floor<std::chrono::seconds>(kNow) - 5s;
  s.end = std::chrono::floor<std::chrono::seconds>(kNow) + 3600s + std::chrono::seconds(i % 600);
  s.enforced = true;
  return s;
}

// A size line of /proc/self/status ("VmHWM:", "VmRSS:") in MiB; 0 when unreadable.
double StatusMiB(std::string_view name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name)) return std::stod(line.substr(name.size())) / 1024;  // kB
  }
  return 0;
}

// Starts a new peak: VmHWM falls back to the resident set of now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double FileMiB(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<double>(size) / (1 << 20);
}

// n bans in batches, each with the report text and one evidence line the
// agent writes for a ban.
errors::Status Write(store::Store& s, int n) {
  for (int i = 0; i < n; i += kBatch) {
    if (auto st = s.Begin(); !st) return st;
    for (int j = i; j < std::min(n, i + kBatch); ++j) {
      store::Sanction ban = Ban(j, 1);
      ban.report_comment = "Failed password for root from " + ban.value.ToString() +
                           " port 40022 ssh2, 3 times in 10 minutes";
      auto id = s.AddSanction(ban);
      if (!id) return errors::Fail(std::move(id.error()));
      store::EvidenceLine line{ban.start,
                               "Dec 16 05:00:00 web sshd[7]: Failed password for root from " +
                                   ban.value.ToString() + " port 40022 ssh2",
                               {{"user", "root"}}};
      if (auto st = s.AddEvidence(*id, std::span(&line, 1)); !st) return st;
    }
    if (auto st = s.Commit(); !st) return st;
  }
  return {};
}

void BM_Restore(benchmark::State& state) {
  auto ns = nft::TestNamespace::Create();
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return;
  }
  testutil::TempDir dir;
  const std::string path = dir.File("agent.db");
  auto s = store::Store::Open(path);
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const int n = static_cast<int>(state.range(0));
  ResetPeak();
  if (auto st = Write(*s, n); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  state.counters["write_peak_mib"] = StatusMiB("VmHWM:");
  state.counters["db_mib"] = FileMiB(path);
  state.counters["wal_mib"] = FileMiB(path + "-wal");
  nft::Table table(&(*ns)->Applier());
  for (auto _ : state) {
    state.PauseTiming();
    (void)table.Ensure();
    ResetPeak();
    state.counters["start_rss_mib"] = StatusMiB("VmRSS:");
    sqlite3_memory_highwater(1);
    state.ResumeTiming();
    auto r = StartRestore(*s, nft::Table(&(*ns)->Applier()), kNow, 5000, nullptr);
    int restored = 0;
    for (;;) {
      auto step = r->Step(nullptr, nullptr);
      restored += step.count;
      if (step.finished) break;
      std::this_thread::sleep_for(200ms);  // the agent's pass
    }
    auto times = r->Profile();
    state.counters["restored"] = restored;
    state.counters["read_s"] = std::chrono::duration<double>(times.read).count();
    state.counters["nft_s"] = std::chrono::duration<double>(times.nft).count();
    state.counters["peak_mib"] = StatusMiB("VmHWM:");
    state.counters["sqlite_peak_mib"] =
        static_cast<double>(sqlite3_memory_highwater(0)) / (1 << 20);
    state.counters["after_db_mib"] = FileMiB(path);
    state.counters["after_wal_mib"] = FileMiB(path + "-wal");
  }
}
BENCHMARK(BM_Restore)
    ->Arg(100'000)
    ->Arg(522'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// New bans flushed at once (the first argument), with nft run as a program
// per transaction (second argument 0) or in process (1); each round's bans
// are new addresses, so the sets grow by that many each round.
void BM_FlushNewBans(benchmark::State& state) {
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
  std::unique_ptr<nft::Library> library;
  nft::Applier* applier = &(*ns)->Applier();
  if (state.range(1) != 0) {
    library = (*ns)->Helper();
    applier = library.get();
  }
  nft::Table table(applier);
  table.SetCaps({true, false});
  (void)table.Ensure();
  Enforcer enforcer(&*s, &table);
  const int n = static_cast<int>(state.range(0));
  int net = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++net;
    (void)s->Begin();
    for (int i = 0; i < n; ++i) (void)enforcer.Apply(Ban(i, net), kNow);
    (void)s->Commit();
    state.ResumeTiming();
    auto st = enforcer.Flush(kWholeFlush);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_FlushNewBans)
    ->ArgNames({"bans", "in_process"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// An applier that counts the time spent in the one it wraps.
class Timed : public nft::Applier {
 public:
  explicit Timed(nft::Applier& inner) : inner_(inner) {}
  errors::Status Apply(std::string_view script) override {
    const auto began = std::chrono::steady_clock::now();
    errors::Status st = inner_.Apply(script);
    spent_ += std::chrono::steady_clock::now() - began;
    return st;
  }
  std::chrono::nanoseconds spent_{};

 private:
  nft::Applier& inner_;
};

void BM_FlushBacklog(benchmark::State& state) {
  auto ns = nft::TestNamespace::Create();
  if (!ns) {
    state.SkipWithError(ns.error().message().c_str());
    return;
  }
  std::unique_ptr<nft::Library> library = (*ns)->Helper();
  Timed timed(*library);
  nft::Table table(&timed);
  table.SetCaps({true, false});
  testutil::TempDir dir;
  auto s = store::Store::Open(dir.File("agent.db"));
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  nft::NamespaceReader reader(**ns);
  KernelWatch watch(reader, *s, clock::SystemClock(), table.caps());
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    if (auto st = table.Ensure(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    Enforcer enforcer(nullptr, &table);
    const Moment now = Moment(std::chrono::nanoseconds(clock::SystemClock().NowUnixNanos()));
    for (int i = 0; i < n; ++i) {
      store::Sanction s = Ban(i % 65536, i / 65536);
      s.end = std::chrono::floor<std::chrono::seconds>(now) + 3600s;
      enforcer.Reassert(s, now, false);
    }
    state.ResumeTiming();
    using Steady = std::chrono::steady_clock;
    // What each housekeeping hands the watch.
    const auto listed = Steady::now();
    (void)watch.Take(enforcer.UnsettledValues(), 0);
    const double unsettled_ms =
        std::chrono::duration<double, std::milli>(Steady::now() - listed).count();
    int flushes = 0;
    double first_ms = 0, outside_ms = 0, most_ms = 0;
    const auto began = Steady::now();
    while (enforcer.Pending() > 0) {
      timed.spent_ = {};
      const auto at = Steady::now();
      if (auto st = enforcer.Flush(); !st) {
        state.SkipWithError(st.error().message().c_str());
        return;
      }
      const double outside =
          std::chrono::duration<double, std::milli>(Steady::now() - at - timed.spent_).count();
      if (flushes++ == 0) first_ms = outside;
      outside_ms += outside;
      most_ms = std::max(most_ms, outside);
    }
    state.counters["drain_s"] = std::chrono::duration<double>(Steady::now() - began).count();
    state.counters["flushes"] = flushes;
    state.counters["first_outside_nft_ms"] = first_ms;
    state.counters["mean_outside_nft_ms"] = outside_ms / std::max(1, flushes);
    state.counters["most_outside_nft_ms"] = most_ms;
    state.counters["outside_nft_us_per_change"] = outside_ms * 1000 / n;
    state.counters["unsettled_to_watch_ms"] = unsettled_ms;
  }
}
BENCHMARK(BM_FlushBacklog)
    ->ArgNames({"staged"})
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(850'000)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace korvantile::enforce

// SQLite's allocation counts (sqlite_peak_mib) are off unless set on before
// its first use: the state file's connections switch them off.
int main(int argc, char** argv) {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
