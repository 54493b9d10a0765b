// Benchmarks of the state file at the agent's scale: a file holding
// 1,000,000 sanctions, built once per process in a temporary directory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "internal/sqlite/connection.h"
#include "internal/store/health.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"

namespace korvantile::store {
namespace {

// Sanctions the shared file holds before any benchmark adds to it.
constexpr int64_t kRows = 1'000'000;
// The moment the lookups ask about; rows start within an hour either side
// of it and last two hours, so about half of them are active.
constexpr int64_t kNow = 1'700'000'000;
// Sanctions per commit in the adding benchmark, as the agent's first batch size.
constexpr int kBatch = 1000;

// Row n holds 10.a.b.c/32 with a.b.c the three low bytes of n, so every
// address is distinct and computable by the lookup benchmark.
std::string AddressOf(int64_t n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

// The shapes of the files the benchmarks read.
enum class Shape {
  // kRows rows that start within an hour either side of kNow and last two
  // hours: about half are active.
  kRecent,
  // A long history: kRows rows of which the last kActive are active at
  // kNow, the rest ended in the 90 days before; one row in a thousand is a
  // /24 range.
  kHistory,
};
// Active rows of the kHistory file, as on a busy server.
constexpr int64_t kActive = 100'000;

// One statement fills the table; bucket and times are computed in SQL the
// way AddSanction would store them.
constexpr const char* kFillRecent =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
    "INSERT INTO sanctions (value, origin, start_at, end_at, enforced, bucket, hits, "
    "last_hit_at, threshold) "
    "SELECT '10.' || ((i >> 16) & 255) || '.' || ((i >> 8) & 255) || '.' || (i & 255) || "
    "'/32', 'ssh-auth', "
    "? - 3600 + (i % 7200), ? + 3600 + (i % 7200), i % 10 <> 0, "
    "'10.' || ((i >> 16) & 255) || '.' || ((i >> 8) & 255) || '.0/24', 1, ? - 3600 + (i % "
    "7200), '5/10m' FROM n";
constexpr const char* kFillHistory =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1), "
    "r(i, value, start_at) AS (SELECT i, CASE WHEN i % 1000 = 0 "
    "THEN '172.' || (16 + ((i >> 16) & 15)) || '.' || ((i >> 8) & 255) || '.0/24' "
    "ELSE '10.' || ((i >> 16) & 255) || '.' || ((i >> 8) & 255) || '.' || (i & 255) || '/32' "
    "END, CASE WHEN i <= ?1 - ?3 THEN ?2 - 90 * 86400 + i * (80 * 86400 / ?1) ELSE ?2 - 3600 END "
    "FROM n) "
    "INSERT INTO sanctions (value, origin, start_at, end_at, enforced, bucket, hits, "
    "last_hit_at, threshold) "
    "SELECT value, 'ssh-auth', start_at, CASE WHEN i <= ?1 - ?3 THEN start_at + 3600 "
    "ELSE ?2 + 86400 END, 1, value, 1, start_at, '5/10m' FROM r";

class SharedFile {
 public:
  explicit SharedFile(Shape shape) {
    std::string pattern = "/tmp/store-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    path_ = dir_ + "/agent.db";
    auto store = Store::Open(path_);
    if (!store) {
      Fail(store.error().message());
      return;
    }
    (void)store->Close();
    sqlite::OpenOptions options;
    options.path = path_;
    auto conn = sqlite::Connection::Open(options);
    if (!conn) {
      Fail(conn.error().message());
      return;
    }
    auto filled = shape == Shape::kRecent ? conn->Exec(kFillRecent, kRows, kNow, kNow, kNow)
                                          : conn->Exec(kFillHistory, kRows, kNow, kActive);
    if (!filled) {
      Fail(filled.error().message());
      return;
    }
    ok_ = true;
  }
  ~SharedFile() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  void Fail(std::string message) { error_ = std::move(message); }

  std::string dir_;
  std::string path_;
  std::string error_;
  bool ok_ = false;
};

SharedFile& File() {
  static SharedFile file(Shape::kRecent);
  return file;
}

SharedFile& History() {
  static SharedFile file(Shape::kHistory);
  return file;
}

// An enforced ban of the address from kNow for that many seconds, as a
// rule decides it.
Sanction Ban(const std::string& address, std::string origin, std::string threshold,
             int64_t seconds, int64_t hits) {
  Sanction s;
  s.value = *ParseValue(address);
  s.origin = std::move(origin);
  s.threshold = std::move(threshold);
  s.start = FromUnixSeconds(kNow);
  s.end = FromUnixSeconds(kNow + seconds);
  s.enforced = true;
  s.hits = hits;
  return s;
}

// What turning writing ahead on costs the agent's start on a file of a
// million rows: the read of every sanctioned value into the filter.
void BM_WriteAheadOn(benchmark::State& state) {
  if (!File().ok()) return state.SkipWithError(File().error().c_str());
  auto store = Store::Open(File().path());
  if (!store) return state.SkipWithError(store.error().message().c_str());
  store->HoldWrites(int64_t{64} << 20);
  for (auto _ : state) {
    if (auto on = store->WriteAheadOn(); !on) return state.SkipWithError(on.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_WriteAheadOn)->Unit(benchmark::kMillisecond);

void BM_AddSanctionWithEvidence(benchmark::State& state) {
  if (!File().ok()) return state.SkipWithError(File().error().c_str());
  auto store = Store::Open(File().path());
  if (!store) return state.SkipWithError(store.error().message().c_str());
  int64_t n = kRows + 1;
  std::vector<EvidenceLine> lines(3);
  int in_batch = 0;
  (void)store->Begin();
  for (auto _ : state) {
    const Sanction s =
        Ban("172.16." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255),
            "ssh-auth", "5/10m", 3600, 1);
    auto id = store->AddSanction(s);
    if (!id) return state.SkipWithError(id.error().message().c_str());
    for (int i = 0; i < 3; ++i) {
      lines[i].at = FromUnixSeconds(kNow - 3 + i);
      lines[i].raw = "sshd[1234]: Failed password for root from " + s.value.addr().ToString() +
                     " port " + std::to_string(40000 + i) + " ssh2";
      lines[i].fields = {
          {"ip", s.value.addr().ToString()}, {"user", "root"}, {"port", std::to_string(40000 + i)}};
    }
    const EvidenceAdded added = store->AddNewEvidence(*id, lines);
    if (!added.ok()) return state.SkipWithError(added.status.error().message().c_str());
    ++n;
    if (++in_batch == kBatch) {
      if (auto c = store->Commit(); !c) return state.SkipWithError(c.error().message().c_str());
      (void)store->Begin();
      in_batch = 0;
    }
  }
  (void)store->Commit();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddSanctionWithEvidence)->Unit(benchmark::kMicrosecond);

// What a flood asks of the agent's view of a new state file: the argument's
// bans, each a sanction and its three evidence lines (a failed login each,
// its fields as the agent hands them in), with the view holding its writes
// as the agent's does (an eighth of a 1 GB ceiling) and a commit per
// kFloodBatch bans, about what a quarter of a second of a flood holds.
constexpr int kFloodBatch = 4000;
constexpr int64_t kFloodHold = (int64_t{1} << 30) / 8;

void BM_FloodStore(benchmark::State& state) {
  const int bans = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::string dir = "/tmp/store-flood-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return state.SkipWithError("no temporary directory");
    auto store = Store::Open(dir + "/agent.db");
    if (!store) return state.SkipWithError(store.error().message().c_str());
    store->HoldWrites(kFloodHold);
    std::vector<EvidenceLine> lines(3);
    state.ResumeTiming();
    (void)store->Begin();
    for (int n = 0; n < bans; ++n) {
      Sanction s = Ban(AddressOf(n), "refused", "3/10m", 600, 3);
      s.last_hit = FromUnixSeconds(kNow);
      auto id = store->AddSanction(s);
      if (!id) return state.SkipWithError(id.error().message().c_str());
      for (int i = 0; i < 3; ++i) {
        const std::string port = std::to_string(1024 + 3 * n + i);
        lines[i].at = FromUnixSeconds(kNow);
        lines[i].raw = "Dec 16 05:00:00 web sshd[7]: Failed password for oper from " +
                       AddressOf(n) + " port " + port + " ssh2";
        lines[i].fields = {{"user", "oper"}, {"port", port}};
      }
      const EvidenceAdded added = store->AddNewEvidence(*id, lines);
      if (!added.ok()) return state.SkipWithError(added.status.error().message().c_str());
      if ((n + 1) % kFloodBatch == 0) {
        if (auto c = store->Commit(); !c) return state.SkipWithError(c.error().message().c_str());
        (void)store->Begin();
      }
    }
    if (auto c = store->Commit(); !c) return state.SkipWithError(c.error().message().c_str());
    state.PauseTiming();
    (void)store->Close();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * bans);
}
BENCHMARK(BM_FloodStore)
    ->ArgNames({"bans"})
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The argument: 0, values of the file's rows, through a read-only view; 1,
// values the file never held, through the agent's view (writing ahead, so
// with the filter of sanctioned values), as a flood's new offenders are
// asked for once the decider's memory of bans is full.
void BM_ActiveSanctionFor(benchmark::State& state) {
  if (!File().ok()) return state.SkipWithError(File().error().c_str());
  const bool fresh = state.range(0) == 1;
  auto store = fresh ? Store::Open(File().path()) : Store::OpenReadOnly(File().path());
  if (!store) return state.SkipWithError(store.error().message().c_str());
  if (fresh) {
    store->HoldWrites(int64_t{64} << 20);
    if (auto on = store->WriteAheadOn(); !on)
      return state.SkipWithError(on.error().message().c_str());
  }
  // Random values chosen up front, so the loop times the lookup alone.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> pick(1, kRows);
  std::vector<std::string> values(4096);
  for (auto& v : values) {
    const std::string a = AddressOf(pick(rng));
    v = (fresh ? "172" + a.substr(2) : a) + "/32";  // 172.x.y.z: never a row of the file
  }
  int64_t found = 0;
  size_t next = 0;
  for (auto _ : state) {
    auto s = store->ActiveSanctionFor(values[next++ % values.size()], FromUnixSeconds(kNow));
    if (!s) return state.SkipWithError(s.error().message().c_str());
    found += s->has_value() ? 1 : 0;
  }
  state.counters["active_share"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ActiveSanctionFor)->ArgNames({"fresh"})->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The queries of `tavrik why` and `tavrik status` that look past one value:
// what they cost must follow what is active, not the rows the file ever held.
void BM_RangesCovering(benchmark::State& state) {
  if (!History().ok()) return state.SkipWithError(History().error().c_str());
  auto store = Store::OpenReadOnly(History().path());
  if (!store) return state.SkipWithError(store.error().message().c_str());
  const netaddr::Addr addr = *netaddr::Addr::Parse("10.1.2.3");
  for (auto _ : state) {
    auto rows = store->RangesCovering(addr, FromUnixSeconds(kNow));
    if (!rows) return state.SkipWithError(rows.error().message().c_str());
    benchmark::DoNotOptimize(rows->size());
  }
}
BENCHMARK(BM_RangesCovering)->Unit(benchmark::kMillisecond);

// The health record of an agent with the argument's rules, each with a
// parser of its own: encoded, as the agent does every 2 s, and with read 1
// also decoded, as the tool's status and stats do.
void BM_HealthRecord(benchmark::State& state) {
  const int64_t names = state.range(0);
  const bool read = state.range(1) != 0;
  Health h;
  for (int64_t i = 0; i < names; ++i) {
    h.parsers["probe" + std::to_string(i)] = ParserCost{i, i / 7};
    h.rules["many" + std::to_string(i)] = RuleCost{i, i % 3, i / 5};
  }
  for (auto _ : state) {
    auto text = EncodeHealth(h);
    if (!text) return state.SkipWithError(text.error().message().c_str());
    if (!read) continue;
    auto back = DecodeHealth(*text);
    if (!back) return state.SkipWithError(back.error().message().c_str());
    benchmark::DoNotOptimize(back->rules.size());
  }
}
BENCHMARK(BM_HealthRecord)
    ->ArgNames({"rules", "read"})
    ->ArgsProduct({{1'000, 10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Runs one of the counts `tavrik status` asks when the agent's heartbeat is
// stale, over the long history.
template <typename Query>
void RunCount(benchmark::State& state, Query query) {
  if (!History().ok()) return state.SkipWithError(History().error().c_str());
  auto store = Store::OpenReadOnly(History().path());
  if (!store) return state.SkipWithError(store.error().message().c_str());
  for (auto _ : state) {
    auto got = query(*store, FromUnixSeconds(kNow));
    if (!got) return state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(*got);
  }
}
void BM_Stats(benchmark::State& state) {
  RunCount(state, [](Store& s, Time now) { return s.Stats(now); });
}
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond);
void BM_Activity(benchmark::State& state) {
  RunCount(state, [](Store& s, Time now) { return s.Activity(now); });
}
BENCHMARK(BM_Activity)->Unit(benchmark::kMillisecond);
void BM_LoadAverages(benchmark::State& state) {
  RunCount(state, [](Store& s, Time now) -> errors::Result<double> {
    auto bans = s.BanLoadAvg(now);
    if (!bans) return std::unexpected(std::move(bans.error()));
    auto unbans = s.UnbanLoadAvg(now);
    if (!unbans) return std::unexpected(std::move(unbans.error()));
    return (*bans)[0] + (*unbans)[0];
  });
}
BENCHMARK(BM_LoadAverages)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvantile::store

BENCHMARK_MAIN();
