// The read verbs on a state file at the agent's scale: 1,000,000
// sanctions, built once per shape in a temporary directory, the tool run
// whole (Run) at a fixed moment with its output thrown away. The shapes: a
// flood whose million bans are all in force, and a long history of which
// the last 100,000 are.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/tavrik/run.h"
#include "internal/clock/fake_clock.h"
#include "internal/file/file.h"
#include "internal/sqlite/connection.h"
#include "internal/store/aggregator.h"
#include "internal/store/store.h"
#include "shipped/shipped.h"

namespace korvantile::tavrik {
namespace {

constexpr int64_t kRows = 1'000'000;
// The moment the tool runs at.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kSecondNs = 1'000'000'000;
// Active rows of the history shape.
constexpr int64_t kActive = 100'000;

enum class Shape { kFlood, kHistory };

// Row i holds 10.a.b.c/32 (a.b.c the low bytes of i) from one of four
// rules; one row in a thousand is a /24 of 172.16.0.0/12 instead. In the
// flood every row is in force; in the history the rows before the last
// kActive ended within the 90 days before. Every tenth row keeps three
// evidence lines.
constexpr const char* kFill =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1), "
    "r(i, value, start_at, ranged) AS (SELECT i, CASE WHEN i % 1000 = 0 "
    "THEN '172.' || (16 + ((i >> 16) & 15)) || '.' || ((i >> 8) & 255) || '.0/24' "
    "ELSE '10.' || ((i >> 16) & 255) || '.' || ((i >> 8) & 255) || '.' || (i & 255) || '/32' "
    "END, CASE WHEN ?4 = 0 OR i > ?1 - ?3 THEN ?2 - 3600 + (i % 3600) "
    "ELSE ?2 - 90 * 86400 + i * (80 * 86400 / ?1) END, i % 1000 = 0 FROM n) "
    "INSERT INTO sanctions (value, origin, start_at, end_at, enforced, bucket, hits, "
    "last_hit_at, threshold) "
    "SELECT value, 'rule-' || (i % 4), start_at, CASE WHEN ?4 = 0 OR i > ?1 - ?3 "
    "THEN ?2 + 86400 + (i % 86400) ELSE start_at + 3600 END, 1, "
    "CASE WHEN ranged THEN '' ELSE '10.' || ((i >> 16) & 255) || '.' || ((i >> 8) & 255) || "
    "'.0/24' END, 3, start_at, '5/10m' FROM r";
constexpr const char* kFillEvidence =
    "INSERT INTO evidence (sanction_id, at, raw) SELECT id, start_at + k, "
    "'Nov 14 22:13:20 web sshd[7]: Failed password for root from ' || value || ' port 4000' || "
    "k || ' ssh2' FROM sanctions, (SELECT 0 AS k UNION ALL SELECT 1 UNION ALL SELECT 2) "
    "WHERE id % 10 = 0";

// Bans stored after the agent last counted, for the flood that goes on.
constexpr int64_t kLateBans = 1000;
constexpr const char* kFillLate =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
    "INSERT INTO sanctions (value, origin, start_at, end_at, enforced, bucket, hits, "
    "last_hit_at, threshold) "
    "SELECT '10.200.' || (i >> 8) || '.' || (i & 255) || '/32', 'rule-0', ?2, ?2 + 86400, 1, "
    "'10.200.' || (i >> 8) || '.0/24', 3, ?2, '5/10m' FROM n";

class Tree {
 public:
  // late: bans stored after the heartbeat's counts were taken.
  explicit Tree(Shape shape, bool late = false) {
    std::string pattern = "/tmp/tavrik-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    state_ = dir_ + "/agent.db";
    // The machine's configuration, which the verbs may read.
    if (!shipped::Write(dir_ + "/usr/share/korvantile-agent")) return;
    std::error_code ec;
    std::filesystem::create_directories(dir_ + "/etc/korvantile", ec);
    if (!file::WriteFileAtomic(dir_ + "/etc/korvantile/agent.yaml", "state: on\n")) return;
    if (auto made = store::Store::Open(state_); !made || !made->Close()) return;
    sqlite::OpenOptions options;
    options.path = state_;
    auto conn = sqlite::Connection::Open(options);
    if (!conn) return;
    if (!conn->Exec(kFill, kRows, kNow, kActive, shape == Shape::kFlood ? 0 : 1)) return;
    if (!conn->Exec(kFillEvidence)) return;
    // A heartbeat as a live agent writes it, its counts taken a second
    // before the tool runs, every rule in the cost table.
    auto db = store::Store::Open(state_);
    if (!db) return;
    store::Aggregator counter(*db);
    auto counted = counter.Next(store::FromUnixSeconds(kNow - 1));
    if (!counted) return;
    store::Health health;
    health.aggregates = counted->aggregates;
    health.aggregates_at = kNow - 1;
    health.rules_total = health.rules_armed = 4;
    for (int i = 0; i < 4; ++i) health.rules["rule-" + std::to_string(i)].hits = 1;
    if (!db->SaveHealth(health, store::FromUnixSeconds(kNow - 2))) return;
    // The heartbeat says whether the agent reports, as a current one does
    // (set as JSON, which a tool that knows no such key passes over).
    if (!conn->Exec("UPDATE health SET json = json_set(json, '$.reporting', json('false'))")) {
      return;
    }
    if (late && !conn->Exec(kFillLate, kLateBans, kNow - 1)) return;
    ok_ = true;
  }
  ~Tree() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  bool ok() const { return ok_; }
  const std::string& state() const { return state_; }
  const std::string& root() const { return dir_; }

 private:
  std::string dir_;
  std::string state_;
  bool ok_ = false;
};

Tree& TreeOf(Shape shape) {
  static Tree flood(Shape::kFlood);
  if (shape == Shape::kFlood) return flood;
  static Tree history(Shape::kHistory);
  return history;
}

Tree& LateTree() {
  static Tree late(Shape::kFlood, /*late=*/true);
  return late;
}

// The lock a running agent holds beside its state file, while it lives.
class AgentLock {
 public:
  explicit AgentLock(const std::string& state)
      : fd_(::open((state + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fd_ >= 0) (void)::fcntl(fd_, F_OFD_SETLK, &lk);
  }
  ~AgentLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  AgentLock(const AgentLock&) = delete;
  AgentLock& operator=(const AgentLock&) = delete;

 private:
  int fd_;
};

// Runs the tool with words after -state on the shape's file; running: an
// agent holds the lock.
void RunOn(benchmark::State& state, Tree& tree, bool running, std::vector<std::string> words) {
  if (!tree.ok()) {
    state.SkipWithError("building the state file failed");
    return;
  }
  std::optional<AgentLock> lock;
  if (running) lock.emplace(tree.state());
  words.insert(words.begin(), {"-state", tree.state()});
  std::FILE* sink = std::fopen("/dev/null", "w");
  clock::FakeClock clock(kNow * kSecondNs);
  const Env env{clock, sink, sink, [](int64_t) {}, tree.root()};
  for (auto _ : state) {
    const int code = Run(words, env);
    if (code != 0) {
      state.SkipWithError(("exit status " + std::to_string(code)).c_str());
      break;
    }
  }
  std::fclose(sink);
}

void RunVerb(benchmark::State& state, Shape shape, bool running, std::vector<std::string> words) {
  RunOn(state, TreeOf(shape), running, std::move(words));
}

void BM_Status(benchmark::State& state) {
  RunVerb(state, static_cast<Shape>(state.range(0)), true, {"status"});
}
BENCHMARK(BM_Status)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// No agent runs: the counts come from the file.
void BM_StatusNoAgent(benchmark::State& state) {
  RunVerb(state, static_cast<Shape>(state.range(0)), false, {"status"});
}
BENCHMARK(BM_StatusNoAgent)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The flood goes on: 1,000 bans stored since the agent counted.
void BM_StatusAfterBans(benchmark::State& state) {
  RunOn(state, LateTree(), true, {"status"});
}
BENCHMARK(BM_StatusAfterBans)->Unit(benchmark::kMillisecond);

void BM_Bans(benchmark::State& state) {
  RunVerb(state, static_cast<Shape>(state.range(0)), true, {"bans"});
}
BENCHMARK(BM_Bans)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BansOfRule(benchmark::State& state) {
  RunVerb(state, static_cast<Shape>(state.range(0)), true, {"bans", "-rule", "rule-2"});
}
BENCHMARK(BM_BansOfRule)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// An address with a sanction of its own and evidence (row 999,990).
void BM_WhyAddress(benchmark::State& state) {
  RunVerb(state, static_cast<Shape>(state.range(0)), true, {"why", "10.15.66.54"});
}
BENCHMARK(BM_WhyAddress)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// An address that only a range ban holds (row 999,000's 172.31.62.0/24).
void BM_WhyInsideRange(benchmark::State& state) {
  RunVerb(state, static_cast<Shape>(state.range(0)), true, {"why", "172.31.62.9"});
}
BENCHMARK(BM_WhyInsideRange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A /24 whose addresses are banned one by one.
void BM_WhyNetwork(benchmark::State& state) {
  RunVerb(state, static_cast<Shape>(state.range(0)), true, {"why", "10.15.66.0/24"});
}
BENCHMARK(BM_WhyNetwork)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Ranges(benchmark::State& state) {
  RunVerb(state, static_cast<Shape>(state.range(0)), true, {"ranges"});
}
BENCHMARK(BM_Ranges)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvantile::tavrik

BENCHMARK_MAIN();
