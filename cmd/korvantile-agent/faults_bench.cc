// The running agent against what takes its bans out of the kernel: the
// built program in a network namespace of its own with the real nft, over
// a state file of n bans in force (20,000, 100,000, 1,000,000).
//
//   Loss: a fault made after the start's restore ended (when: 0) or once
//   half of the bans were in (when: 1): banned4 flushed (fault 0), the
//   table deleted (1), "flush ruleset" (2). back_s runs from the fault to
//   the kernel holding every ban again (a sample looked up, the last one
//   stored among them; held counts banned4's elements after): the longest
//   time a ban in force was missing, as every one was from the fault on.
//   converged_s runs to the health row's audit saying the kernel holds what
//   the record does. restore_*_s and refill_took_s are the agent's own
//   account of its start-up restore and its refill.
//
//   Table gone under a flood: BM_TableGoneUnderFlood (below).
//
//   Stop: SIGTERM a few seconds after the restore of 1,000,000 ended, while
//   the first audit reads the kernel; stop_s until the agent exited.
//
//   Burst: 3,000 addresses each asking for /.env (secret-probe, a ban) and
//   then sending PHP code (php-injection, which extends it), written at
//   once; rows_s until the state file holds the 3,000 extended bans,
//   kernel_s until the kernel holds the 3,000 elements with the extended
//   time-out, lag_s the difference (what the kernel waited after the
//   record), each from the write.
//
// KORVANTILE_AGENT names another build of the agent to measure (an older
// one, to compare); the one built beside the benchmark otherwise. Needs
// root (namespace).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/korvantile-agent/bench_agent.h"
#include "internal/nft/test_namespace.h"
#include "internal/proc/run.h"
#include "internal/sqlite/connection.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/testutil/agent_harness.h"
#include "internal/testutil/occurrences.h"
#include "shipped/shipped.h"

namespace korvantile {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using bench::Made;
using bench::StoreBans;
using bench::Stored;

// The address of new attacker i: 198.18.x.y.
std::string Attacker(int i) { return fmt::format("198.18.{}.{}", i / 250, i % 250 + 1); }

// The values of the state file's bans LIKE `values` whose end lies more
// than `ahead` seconds past now; -1 when unreadable.
int64_t ValuesEndingAfter(const testutil::AgentHarness& h, std::string_view values,
                          int64_t ahead) {
  sqlite::OpenOptions o;
  o.path = h.StatePath();
  o.mode = sqlite::Mode::kReadOnly;
  auto conn = sqlite::Connection::Open(o);
  if (!conn) return -1;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto n = conn->QueryInt64(fmt::format(
      "SELECT count(DISTINCT value) FROM sanctions WHERE value LIKE '{}' AND end_at > {}", values,
      now + ahead));
  return n ? *n : -1;
}

// The elements banned4 holds, by one netlink dump; -1 when it cannot be
// read (the table or the set is gone).
int64_t Held(nft::NamespaceReader& reader) {
  int64_t n = 0;
  auto st = reader.Elements("korvantile", "banned4", [&](const nft::Held&) { ++n; });
  return st ? n : -1;
}

// Whether the kernel holds every one of n bans, as 256 of them spread over
// the ids and the last one stored tell (a restore puts them back in id
// order): looked up one by one, which costs the kernel nothing beside what
// it measures, where a dump of a million elements takes longer than the
// refill it would time.
bool AllHeld(nft::NamespaceReader& reader, int n) {
  for (int i = n - 1; i >= 0; i -= std::max(1, n / 256)) {
    auto held = nft::ParseHeld(Stored(i));
    auto holds = reader.Holds("korvantile", "banned4", *held);
    if (!holds || !*holds) return false;
  }
  return true;
}

std::optional<store::Health> HealthOf(const testutil::AgentHarness& h) {
  auto s = h.State();
  if (!s) return std::nullopt;
  auto health = s->Health();
  return health ? *health : std::nullopt;
}

// The seconds a duration attribute of a log line says ("took=1m25s"),
// -1 when the line has none.
double AttrSeconds(const std::string& line, const std::string& key) {
  const size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  const size_t from = at + key.size() + 2;
  const std::string text = line.substr(from, line.find(' ', from) - from);
  double total = 0, n = 0, scale = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
    } else if (c == '.') {
      scale = 0.1;
      for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10) {
        n += (text[i] - '0') * scale;
      }
      --i;
    } else if (c == 'm' && i + 1 < text.size() && text[i + 1] == 's') {
      total += n / 1000;
      n = 0;
      ++i;
    } else {
      total += n * (c == 'h' ? 3600 : c == 'm' ? 60 : 1);
      n = 0;
    }
  }
  return total;
}

constexpr const char* kFaults[] = {
    "flush set inet korvantile banned4",
    "delete table inet korvantile",
    "flush ruleset",
};

// The agent started over a state file of n bans in force; null (the
// state skipped, saying why) when it could not be.
std::unique_ptr<testutil::AgentHarness> Started(benchmark::State& state, int n) {
  auto h = Made(state);
  if (!h) return nullptr;
  h->WriteBanningTree();
  if (!StoreBans(*h, n)) {
    state.SkipWithError("storing the bans failed");
    return nullptr;
  }
  if (!h->Start()) {
    state.SkipWithError("the agent did not start");
    return nullptr;
  }
  return h;
}

void BM_Loss(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const char* fault = kFaults[state.range(1)];
  const bool during = state.range(2) == 1;
  for (auto _ : state) {
    const auto started = Clock::now();
    auto h = Started(state, n);
    if (!h) return;
    nft::NamespaceReader reader(h->Namespace());
    if (during) {
      // Half in: the restore goes in id order.
      auto half = nft::ParseHeld(Stored(n / 2));
      while (Since(started) < 600) {
        auto holds = reader.Holds("korvantile", "banned4", *half);
        if (holds && *holds) break;
        std::this_thread::sleep_for(50ms);
      }
    } else if (!h->WaitForLine("enforcement restored", 1200s)) {
      state.SkipWithError("the restore did not end");
      return;
    }
    const int64_t audits_before = HealthOf(*h) ? HealthOf(*h)->kernel_audits : 0;
    (void)h->Namespace().Run({"sh", "-c", std::string("nft ") + fault});
    const auto at = Clock::now();
    if (std::getenv("KORVANTILE_BENCH_SAY") != nullptr) {
      (void)h->Namespace().Run({"sh", "-c", "date '+fault made at %T' >&2"});
    }
    double back = -1, converged = -1;
    while (Since(at) < 1200 && (back < 0 || converged < 0)) {
      if (back < 0 && AllHeld(reader, n)) back = Since(at);
      if (converged < 0) {
        auto health = HealthOf(*h);
        if (health && health->kernel_audits > audits_before && health->kernel_elements == n &&
            health->record_elements == n && back >= 0) {
          converged = Since(at);
        }
      }
      std::this_thread::sleep_for(back < 0 ? 200ms : 500ms);
    }
    state.counters["back_s"] = back;
    state.counters["converged_s"] = converged;
    state.counters["held"] = static_cast<double>(Held(reader));
    // Where the restores' time went, as the agent says it.
    if (auto line = h->WaitForLine("enforcement restored", 1s)) {
      for (const char* key : {"took", "store", "nft", "waited_for_loop"}) {
        state.counters[std::string("restore_") + key + "_s"] = AttrSeconds(*line, key);
      }
    }
    if (auto line = h->WaitForLine("the kernel lost the agent's bans — put back", 1s)) {
      state.counters["refill_took_s"] = AttrSeconds(*line, "took");
    }
    state.counters["errors"] =
        static_cast<double>(testutil::Occurrences(h->Stderr(), " ERROR "));
    if (std::getenv("KORVANTILE_BENCH_SAY") != nullptr) std::cerr << h->Stderr();
    h->Stop(SIGTERM, 120s);
  }
}
BENCHMARK(BM_Loss)
    ->ArgsProduct({{20'000, 100'000, 1'000'000}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"bans", "fault", "during"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_StopDuringAudit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto h = Started(state, n);
    if (!h) return;
    if (!h->WaitForLine("enforcement restored", 1200s)) {
      state.SkipWithError("the restore did not end");
      return;
    }
    // An element put in by hand: the news of an addition asks for an
    // audit within seconds; the audit of n bans takes far longer.
    (void)h->Namespace().Run(
        {"sh", "-c", "nft add element inet korvantile banned4 { 192.0.2.200 timeout 1h }"});
    std::this_thread::sleep_for(15s);
    const auto at = Clock::now();
    const int code = h->Stop(SIGTERM, 300s);
    state.counters["stop_s"] = Since(at);
    state.counters["exit"] = code;
  }
}
BENCHMARK(BM_StopDuringAudit)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A flood of new attackers, 500 every 200 ms for 20 s, over a state file of
// n bans in force, with the table deleted 5 s into it: back_s until every
// stored ban is back, new_s the longest any chunk's last attacker took from
// its lines' write to its element in the kernel (before and after the
// fault alike).
void BM_TableGoneUnderFlood(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  constexpr int kChunks = 100, kChunk = 500;
  for (auto _ : state) {
    auto h = Started(state, n);
    if (!h) return;
    if (!h->WaitForLine("enforcement restored", 600s)) {
      state.SkipWithError("the restore did not end");
      return;
    }
    nft::NamespaceReader reader(h->Namespace());
    std::vector<Clock::time_point> written(kChunks);
    std::vector<double> lag(kChunks, -1);
    std::optional<Clock::time_point> fault;
    double back = -1;
    int next = 0;
    const auto began = Clock::now();
    while (Since(began) < 600 && (back < 0 || std::count(lag.begin(), lag.end(), -1.0) > 0)) {
      if (next < kChunks && Since(began) >= next * 0.2) {
        std::string lines;
        for (int i = next * kChunk; i < (next + 1) * kChunk; ++i) {
          for (const char* user : {"root", "admin", "oracle"}) {
            lines += fmt::format("Failed password for {} from {} port 4022 ssh2\n", user, Attacker(i));
          }
        }
        h->Append("logs/auth.log", lines);
        written[next++] = Clock::now();
      }
      if (!fault && Since(began) >= 5) {
        (void)h->Namespace().Run({"nft", "delete", "table", "inet", "korvantile"});
        fault = Clock::now();
      }
      for (int c = 0; c < next; ++c) {
        if (lag[c] >= 0) continue;
        auto held = nft::ParseHeld(Attacker((c + 1) * kChunk - 1) + " . 22");
        auto holds = reader.Holds("korvantile", "banned4_ports", *held);
        if (holds && *holds) lag[c] = Since(written[c]);
      }
      if (fault && back < 0 && AllHeld(reader, n)) back = Since(*fault);
      std::this_thread::sleep_for(20ms);
    }
    state.counters["back_s"] = back;
    state.counters["new_s"] = *std::max_element(lag.begin(), lag.end());
    state.counters["new_missing"] = static_cast<double>(std::count(lag.begin(), lag.end(), -1.0));
    h->Stop(SIGTERM, 120s);
  }
}
BENCHMARK(BM_TableGoneUnderFlood)
    ->Arg(60'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// A flood of kFlood new attackers onto a state file that takes no writes,
// over n bans in force: its disk full (fault 0: a file of the state
// directory's own small filesystem takes its free space) or its write lock
// held by another connection (1). removed counts the flood's elements that
// left the kernel while the file refused (the fewest held, looked at for
// kRefusedFor once all were in); converged_s runs from the file taking
// writes again to the file and the kernel holding the flood's bans alike.
constexpr int kFlood = 20'000;
constexpr auto kRefusedFor = 60s;

// The flood's elements the kernel holds; -1 when unreadable.
int64_t FloodHeld(nft::NamespaceReader& reader) {
  int64_t n = 0;
  auto st = reader.Elements("korvantile", "banned4_ports", [&](const nft::Held&) { ++n; });
  return st ? n : -1;
}

// Runs a program of the host; whether it ran and exited 0.
bool Sh(const std::vector<std::string>& argv) { return testutil::RunOnHost(argv, 60s).empty(); }

void BM_RecordRefused(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool disk = state.range(1) == 0;
  for (auto _ : state) {
    auto h = Made(state);
    if (!h) return;
    h->WriteBanningTree();
    h->Write("state/.keep", "");
    const std::string dir = h->Path("state");
    struct Unmount {
      std::string dir;
      bool on = false;
      ~Unmount() {
        if (on) (void)Sh({"umount", "-l", dir});
      }
    } unmount{dir};
    if (disk) {
      if (!Sh({"mount", "-t", "tmpfs", "-o", "size=4g,mode=0700", "tmpfs", dir})) {
        state.SkipWithError("mounting a small filesystem failed");
        return;
      }
      unmount.on = true;
    }
    if (!StoreBans(*h, n) || !h->Start() || !h->WaitForLine("enforcement restored", 1200s)) {
      state.SkipWithError("the agent did not start");
      return;
    }
    std::optional<sqlite::Connection> holder;
    const std::string filler = dir + "/filler";
    if (disk) {
      // Leaves the file's own pages only: a write that grows it fails. The
      // last of the room is written till the disk says it is full.
      const auto room = std::filesystem::space(dir).available;
      const auto most = room > (1u << 20) ? room - (1u << 20) : 0;
      if (most > 0 && !Sh({"fallocate", "-l", std::to_string(most), filler})) {
        state.SkipWithError("filling the disk failed");
        return;
      }
      (void)Sh({"dd", "if=/dev/zero", "of=" + filler + "-end", "bs=4096"});
      if (std::filesystem::space(dir).available > 0) {
        state.SkipWithError("filling the disk failed");
        return;
      }
    } else {
      sqlite::OpenOptions o;
      o.path = h->StatePath();
      o.mode = sqlite::Mode::kReadWrite;
      auto conn = sqlite::Connection::Open(o);
      if (!conn || !conn->Exec("BEGIN IMMEDIATE")) {
        state.SkipWithError("taking the write lock failed");
        return;
      }
      holder.emplace(std::move(*conn));
    }
    std::string lines;
    for (int i = 0; i < kFlood; ++i) {
      for (const char* user : {"root", "admin", "oracle"}) {
        lines += fmt::format("Failed password for {} from {} port 22 ssh2\n", user,
                             Attacker(i));
      }
    }
    h->Append("logs/auth.log", lines);
    nft::NamespaceReader reader(h->Namespace());
    const auto written = Clock::now();
    double in = -1;
    while (Since(written) < 600 && in < 0) {
      if (FloodHeld(reader) >= kFlood) in = Since(written);
      std::this_thread::sleep_for(200ms);
    }
    int64_t fewest = in < 0 ? -1 : kFlood;
    for (const auto held_from = Clock::now(); in >= 0 && Clock::now() - held_from < kRefusedFor;) {
      if (const int64_t held = FloodHeld(reader); held >= 0) fewest = std::min(fewest, held);
      std::this_thread::sleep_for(500ms);
    }
    if (disk) {
      std::filesystem::remove(filler);
      std::filesystem::remove(filler + "-end");
    } else {
      (void)holder->Exec("ROLLBACK");
      holder.reset();
    }
    const auto mended = Clock::now();
    double converged = -1;
    while (Since(mended) < 600 && converged < 0) {
      if (ValuesEndingAfter(*h, "198.18.%", 0) == kFlood && FloodHeld(reader) == kFlood) converged = Since(mended);
      std::this_thread::sleep_for(200ms);
    }
    state.counters["in_kernel_s"] = in;
    state.counters["removed"] = fewest < 0 ? -1 : static_cast<double>(kFlood - fewest);
    state.counters["converged_s"] = converged;
    state.counters["held"] = static_cast<double>(FloodHeld(reader));
    h->Stop(SIGTERM, 120s);
  }
}
BENCHMARK(BM_RecordRefused)
    ->ArgsProduct({{20'000, 100'000, 1'000'000}, {0, 1}})
    ->ArgNames({"bans", "fault"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

constexpr int kBurst = 3000;

// Now as the access log writes it.
std::string StampOfNow() {
  const std::time_t t = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buf[40];
  return std::string(buf, std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S +0000", &utc));
}

// Rows of bans whose end lies past 300 days, among the burst's.
int64_t ExtendedRows(const testutil::AgentHarness& h) {
  return ValuesEndingAfter(h, "%", 300 * 86400);
}

// Elements of the kernel's set whose time-out is past 300 days.
int64_t ExtendedElements(testutil::AgentHarness& h) {
  auto out = h.Namespace().Run({"nft", "list", "set", "inet", "korvantile", "banned4"});
  if (!out) return -1;
  int64_t n = 0;
  for (size_t at = out->out.find("timeout "); at != std::string::npos;
       at = out->out.find("timeout ", at + 8)) {
    const size_t d = out->out.find('d', at + 8);
    if (d != std::string::npos && d - at < 14 && std::stoll(out->out.substr(at + 8, d - at - 8)) > 300) {
      ++n;
    }
  }
  return n;
}

void BM_Burst(benchmark::State& state) {
  for (auto _ : state) {
    auto h = Made(state);
    if (!h) return;
    if (!shipped::Write(h->ConfigDir())) {
      state.SkipWithError("writing the shipped tree failed");
      return;
    }
    h->Write("conf/agent.yaml",
             "logs:\n  - path: " + h->Path("logs/access.log") + "\n    log: http\n");
    h->Write("logs/access.log", "");
    if (!h->Start() || !h->WaitForLine("enforcement restored", 120s)) {
      state.SkipWithError("the agent did not start");
      return;
    }
    std::this_thread::sleep_for(3s);  // the follower is past its first look
    const std::string stamp = StampOfNow();
    std::string lines;
    for (int i = 0; i < kBurst; ++i) {
      lines += fmt::format(
          "{} - - [{}] \"GET /.env HTTP/1.1\" 404 153 \"-\" \"curl/8\"\n", Attacker(i), stamp);
      lines += fmt::format(
          "{} - - [{}] \"GET /index.php?x=%3C%3Fphp+echo HTTP/1.1\" 404 153 \"-\" \"curl/8\"\n",
          Attacker(i), stamp);
    }
    const auto at = Clock::now();
    h->Append("logs/access.log", lines);
    double rows = -1, kernel = -1;
    while (Since(at) < 600 && (rows < 0 || kernel < 0)) {
      if (rows < 0 && ExtendedRows(*h) >= kBurst) rows = Since(at);
      if (kernel < 0 && ExtendedElements(*h) >= kBurst) kernel = Since(at);
      std::this_thread::sleep_for(50ms);
    }
    state.counters["rows_s"] = rows;
    state.counters["kernel_s"] = kernel;
    state.counters["lag_s"] = kernel - rows;
    h->Stop(SIGTERM, 60s);
  }
}
BENCHMARK(BM_Burst)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace korvantile

BENCHMARK_MAIN();
