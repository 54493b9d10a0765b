// The running agent under a flood: the built program in a network namespace
// of its own, enforcing, following one log file into which the benchmark
// writes the failed logins of 100,000 distinct addresses (of an account
// that no shipped rule bans at its first attempt).
//
//   Triggered: three lines in a row per address (300,000 lines) reach the
//   rule's threshold of three; the time runs from the first write to the
//   100,000th ban row in the state file, so it covers reading, matching,
//   counting, deciding, the state file and nftables; the main thread's
//   processor time per ban over the same span is the figure a loaded
//   machine moves least. Also with 1,000,000 addresses, where the longest
//   time without a new ban row is the figure that tells a stall.
//   Tracked: one line per address, below the threshold, so the agent holds
//   100,000 offenders in memory; an address before them and one after them
//   reach the threshold, and the second one's ban says every line before it
//   was read; then the processor time the agent holding them takes while
//   idle.
//
//   Latency: a trickle, not a flood: one address at a time writes its
//   three failed lines 700 ms apart, and the time from writing the third
//   to its element in the kernel's set (as nft monitor tells the kernel's
//   own event, so the measure costs the kernel nothing and does not grow
//   with the bans in force) is taken for each of 24 addresses; median,
//   99th percentile and slowest. With bans in force first (a state file
//   of that many, restored at start) or offenders tracked first. A follower backs off for 2 s from a file
//   that gave nothing, so without a wake from the file's directory a line
//   waits up to that long. With offenders tracked first (one line each,
//   the shipped rules counting too), the agent's processor time while idle
//   is taken over 40 s before the trickle, long enough to hold one sweep of
//   the evaluator's groups (every 30 s): housekeeping must cost the same
//   whatever the evaluator holds. The trickle that follows meets the sweep
//   that lets the groups of one-minute windows go, a million of them at
//   once, so its slowest ban shows what that costs a line.
//
//   Idle files: 10,000 empty files under one followed pattern; the time
//   from launch until the first pass restored enforcement, the resident
//   set and the processor time while idle (over IdleSpan, nft's helper
//   included; threads_cores to the nanosecond), then the time a line
//   written to the last of them takes to its ban. With one file beside it,
//   for what the agent costs whatever it follows.
//
//   Idle with bans in force: 70,000 or 1,000,000 bans restored at the
//   start, then the processor time of the agent and of nft's helper once
//   the restore settled, each thread's share named; quiet, or with one new
//   ban every 10 s (each an addition the kernel tells of).
//
// Processor time is the agent's and that of every child it started and
// reaped (nft, journalctl) over the same span.
//
// A follower that found nothing waits 2 s before it reads its file again
// unless the file's directory says it changed; the end-to-end rate counts
// the first wait, the steady rate runs from the first ban to the last.
//
// The memory ceiling is set to what the default gives on a 2 GiB machine
// (half of it, 1GB). Peak memory is the agent's VmHWM. Needs root (namespace).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/korvantile-agent/bench_agent.h"
#include "internal/file/file.h"
#include "internal/sqlite/connection.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/testutil/agent_harness.h"
#include "shipped/shipped.h"

namespace korvantile {
namespace {

constexpr int kOffenders = 100'000;

// Address i of the flood: 10.a.b.c, never the sentinel below.
std::string Offender(int i) {
  return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
         std::to_string(i & 255);
}

// per lines in a row for each address from..to-1, stamped with the given
// syslog time.
std::string Lines(int from, int to, int per, std::string_view stamp = "Dec 16 05:00:00") {
  std::string out;
  out.reserve(static_cast<size_t>(to - from) * per * 90);
  int port = 1024;
  for (int i = from; i < to; ++i) {
    for (int round = 0; round < per; ++round) {
      out += std::string(stamp) + " web sshd[7]: Failed password for oper from " + Offender(i) +
             " port " + std::to_string(port++ % 60000 + 1024) + " ssh2\n";
    }
  }
  return out;
}

// The syslog time of now, in local time, as the services write it.
std::string StampOfNow() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &local));
}

int64_t Bans(const testutil::AgentHarness& h) {
  sqlite::OpenOptions o;
  o.path = h.StatePath();
  o.mode = sqlite::Mode::kReadOnly;
  auto conn = sqlite::Connection::Open(o);
  if (!conn) return -1;
  auto n = conn->QueryInt64("SELECT count(DISTINCT value) FROM sanctions");
  return n ? *n : -1;
}

// The live heap the agent's last health row holds, in bytes; -1 when
// unreadable.
int64_t HeapBytes(const testutil::AgentHarness& h) {
  sqlite::OpenOptions o;
  o.path = h.StatePath();
  o.mode = sqlite::Mode::kReadOnly;
  auto conn = sqlite::Connection::Open(o);
  if (!conn) return -1;
  auto n = conn->QueryInt64("SELECT json_extract(json, '$.heap_bytes') FROM health");
  return n ? *n : -1;
}

// A size line of /proc/PID/status ("VmHWM:", "VmRSS:") in bytes; 0 when unreadable.
int64_t StatusBytes(pid_t pid, std::string_view field) {
  auto status = file::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  const size_t at = status->find(field);
  if (at == std::string::npos) return 0;
  return std::stoll(status->substr(at + field.size())) * 1024;
}

int64_t PeakResidentBytes(pid_t pid) { return StatusBytes(pid, "VmHWM:"); }

// The sum of the clock-tick fields from..to of a /proc stat file (counted
// after the command's closing parenthesis: utime is the 12th, stime the
// 13th, cutime and cstime, the reaped children's, the next two), in seconds;
// 0 when unreadable.
double StatSeconds(const std::string& path, int from, int to) {
  auto stat = file::ReadFile(path);
  if (!stat) return 0;
  std::istringstream in(stat->substr(stat->rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= to && in >> field; ++i) {
    if (i >= from) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time (user and system) the agent's main thread has used so
// far, in seconds: the thread that reads, decides, stores and enforces, and
// whose time per ban bounds a flood's rate however loaded the machine is.
double MainThreadSeconds(pid_t pid) {
  const std::string task = std::to_string(pid);
  return StatSeconds("/proc/" + task + "/task/" + task + "/stat", 12, 13);
}

using Clock = std::chrono::steady_clock;

// Waits until the state file holds want ban rows; the time it first held
// one and the time it held want, and the longest time the count stood still
// between them (with the count it stood at), or nullopt after the deadline.
struct Seen {
  Clock::time_point first, last;
  Clock::duration stall{};
  int64_t stalled_at = 0;
};
std::optional<Seen> WaitForBans(const testutil::AgentHarness& h, int64_t want,
                                std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  std::optional<Clock::time_point> first;
  Seen seen;
  int64_t last_count = 0;
  Clock::time_point moved = Clock::now();
  while (Clock::now() < end) {
    const int64_t n = Bans(h);
    const auto now = Clock::now();
    if (n > 0 && !first) first = now;
    if (n != last_count) {
      if (first && now - moved > seen.stall) {
        seen.stall = now - moved;
        seen.stalled_at = last_count;
      }
      last_count = n;
      moved = now;
    }
    if (n >= want) {
      seen.first = *first;
      seen.last = now;
      return seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::Made;
using bench::StoreBans;

// ceiling: the agent's limits.memory text; with_presets: the preset tree
// the programs carry is laid under the configuration too, so that every
// failed login also counts in the shipped ssh rule's three thresholds.
// bans: that many in force before the start, restored by it; before_start
// runs when the tree is ready.
std::unique_ptr<testutil::AgentHarness> Started(
    benchmark::State& state, const std::string& ceiling = "1GB", bool with_presets = false,
    int bans = 0, const std::function<void(testutil::AgentHarness&)>& before_start = {}) {
  auto h = Made(state);
  if (!h) return nullptr;
  if (bans > 0 && !StoreBans(*h, bans)) {
    state.SkipWithError("the bans could not be stored");
    return nullptr;
  }
  if (with_presets) {
    if (auto wrote = shipped::Write(h->ConfigDir()); !wrote) {
      state.SkipWithError(("presets: " + wrote.error().message()).c_str());
      return nullptr;
    }
  }
  h->WriteBanningTree("limits:\n  memory: " + ceiling + "\n");
  // A profiler of the agent's passes when asked for (KORVANTILE_PPROF, a
  // loopback address in the agent's namespace), to find what holds a pass.
  std::vector<std::string> env;
  if (const char* pprof = std::getenv("KORVANTILE_PPROF"); pprof != nullptr && *pprof != '\0') {
    env.push_back(std::string("KORVANTILE_PPROF=") + pprof);
    // Its loopback up, so that the profiler is reached in the namespace.
    if (auto up = h->Namespace().Run({"ip", "link", "set", "lo", "up"}); !up || !up->exit.Ok()) {
      state.SkipWithError("the namespace's loopback did not come up");
      return nullptr;
    }
  }
  if (before_start) before_start(*h);
  if (!h->Start(env) || !h->WaitForLine("enforcement restored", std::chrono::seconds(1800))) {
    state.SkipWithError("the agent did not start");
    return nullptr;
  }
  return h;
}

double FileMiB(const std::string& path);
double CpuSeconds(pid_t pid);

// With the number of offenders as argument; the longest time the ban count
// stood still (and where) tells a stall from a slow flood.
void BM_FloodTriggered(benchmark::State& state) {
  const int offenders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto h = Started(state);
    if (!h) return;
    const std::string flood = Lines(0, offenders, 3);
    const double main_before = MainThreadSeconds(h->Pid());
    const double cpu_before = CpuSeconds(h->Pid());
    const auto began = Clock::now();
    h->Append("logs/auth.log", flood);
    auto seen = WaitForBans(*h, offenders, std::chrono::seconds(1800));
    if (!seen) {
      state.SkipWithError("not every offender was banned within 30 minutes");
      return;
    }
    const double main_seconds = MainThreadSeconds(h->Pid()) - main_before;
    const double cpu_seconds = CpuSeconds(h->Pid()) - cpu_before;
    const double seconds = Seconds(seen->last - began);
    state.SetIterationTime(seconds);
    state.counters["lines_per_second"] = 3.0 * offenders / seconds;
    state.counters["steady_lines_per_second"] =
        3.0 * (offenders - 1) / Seconds(seen->last - seen->first);
    state.counters["bans_per_second"] = offenders / seconds;
    state.counters["steady_bans_per_second"] =
        (offenders - 1) / Seconds(seen->last - seen->first);
    state.counters["wal_mib"] = FileMiB(h->StatePath() + "-wal");
    state.counters["main_thread_s"] = main_seconds;
    state.counters["main_us_per_ban"] = main_seconds * 1e6 / offenders;
    state.counters["cpu_us_per_ban"] = cpu_seconds * 1e6 / offenders;
    state.counters["longest_stall_s"] = Seconds(seen->stall);
    state.counters["stalled_at"] = static_cast<double>(seen->stalled_at);
    state.counters["peak_rss_mib"] = static_cast<double>(PeakResidentBytes(h->Pid())) / (1 << 20);
    h->Stop(SIGTERM, std::chrono::seconds(60));
  }
}
BENCHMARK(BM_FloodTriggered)
    ->ArgNames({"offenders"})
    ->Arg(kOffenders)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

double FileMiB(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<double>(size) / (1 << 20);
}

// Restart: the triggered flood of the first argument's offenders, its lines
// stamped now and read with their time (a parser with a time field, so that
// a replay judges them), then the agent stopped and started again on the
// same tree with the flood's log still there and replay_on_start of the
// second argument in minutes (0: none, as the flood's tree has it). The
// writer's and the restart's peaks, the state file and its write-ahead log
// after the writer stopped and once the restart restored every ban, and
// the restart's time to "enforcement restored". The default memory
// ceiling (half the machine's), so that no bound trims the decider's
// active bans.
void BM_FloodRestart(benchmark::State& state) {
  const int offenders = static_cast<int>(state.range(0));
  const int64_t replay_minutes = state.range(1);
  for (auto _ : state) {
    auto made = Made(state);
    if (!made) return;
    testutil::AgentHarness& h = *made;
    h.WriteBanningTree();
    h.Write("conf/parsers/refused.yaml",
            "parser: refused\nlog: ssh\nprefilter: 'Failed '\n"
            "regex: '^(?P<time>[A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d) .*Failed password "
            "for (?P<user>\\S+) from (?P<ip>[0-9A-Fa-f:.]+)'\ntime_field: time\ntime_format: syslog\n");
    if (!h.Start() || !h.WaitForLine("enforcement restored")) {
      state.SkipWithError("the agent did not start");
      return;
    }
    h.Append("logs/auth.log", Lines(0, offenders, 3, StampOfNow()));
    // A line read more than its window after its own time can miss its
    // ban (the evaluator's concern, not the restart's): a thousandth may.
    if (!WaitForBans(h, offenders - offenders / 1000, std::chrono::seconds(1800))) {
      state.SkipWithError("the offenders were not banned within 30 minutes");
      return;
    }
    state.counters["writer_peak_mib"] = static_cast<double>(PeakResidentBytes(h.Pid())) / (1 << 20);
    h.Stop(SIGTERM, std::chrono::seconds(120));
    state.counters["bans"] = static_cast<double>(Bans(h));
    state.counters["db_mib"] = FileMiB(h.StatePath());
    state.counters["wal_mib"] = FileMiB(h.StatePath() + "-wal");

    // The same agent.yaml as the banning tree's, the log it followed kept.
    std::string yaml =
        "logs:\n  - path: " + h.Path("logs/auth.log") + "\n    log: ssh\n    ports: [22]\n";
    if (replay_minutes > 0) yaml += "replay_on_start: " + std::to_string(replay_minutes) + "m\n";
    h.Write("conf/agent.yaml", yaml);
    const auto began = Clock::now();
    if (!h.Start()) {
      state.SkipWithError("the agent did not start again");
      return;
    }
    auto restored = h.WaitForLine("enforcement restored", std::chrono::seconds(1800));
    if (!restored) {
      state.SkipWithError("the restart did not restore within 30 minutes");
      return;
    }
    const double seconds = Seconds(Clock::now() - began);
    state.SetIterationTime(seconds);
    state.counters["restart_s"] = seconds;
    state.counters["restart_peak_mib"] = static_cast<double>(PeakResidentBytes(h.Pid())) / (1 << 20);
    state.counters["after_db_mib"] = FileMiB(h.StatePath());
    state.counters["after_wal_mib"] = FileMiB(h.StatePath() + "-wal");
    std::fprintf(stderr, "%s\n", restored->c_str());
    if (auto past = h.WaitForLine("read the logs' past", std::chrono::seconds(1))) {
      std::fprintf(stderr, "%s\n", past->c_str());
    }
    h.Stop(SIGTERM, std::chrono::seconds(120));
  }
}
BENCHMARK(BM_FloodRestart)
    ->ArgNames({"offenders", "replay_min"})
    ->Args({kOffenders, 0})
    ->Args({kOffenders, 10})
    ->Args({522'000, 0})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Restart with remembered hits: the argument's offenders of one line each
// tracked (as the tracked flood), the agent stopped, which saves their hits,
// and started again on the same tree, which takes them back. The peak of
// the restart (once it has taken the hits back and restored enforcement)
// against the peak of the run that wrote them, which must be near.
void BM_TrackedRestart(benchmark::State& state) {
  const int offenders = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto h = Started(state);
    if (!h) return;
    h->Append("logs/auth.log", Lines(offenders, offenders + 1, 3) + Lines(0, offenders, 1) +
                                   Lines(offenders + 1, offenders + 2, 3));
    if (!WaitForBans(*h, 2, std::chrono::seconds(600))) {
      state.SkipWithError("the last offender was not banned within 10 minutes");
      return;
    }
    // The pass that read the flood's end, and the writes it left, are over.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double writer_peak = static_cast<double>(PeakResidentBytes(h->Pid())) / (1 << 20);
    h->Stop(SIGTERM, std::chrono::seconds(120));
    const auto began = Clock::now();
    if (!h->Start()) {
      state.SkipWithError("the agent did not start again");
      return;
    }
    auto remembered =
        h->WaitForLine("hits remembered from the last run", std::chrono::seconds(600));
    if (!remembered || !h->WaitForLine("enforcement restored", std::chrono::seconds(600))) {
      state.SkipWithError("the restart took no hits back, or did not restore, within 10 minutes");
      return;
    }
    state.SetIterationTime(Seconds(Clock::now() - began));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double restart_peak = static_cast<double>(PeakResidentBytes(h->Pid())) / (1 << 20);
    state.counters["writer_peak_mib"] = writer_peak;
    state.counters["restart_peak_mib"] = restart_peak;
    state.counters["restart_per_writer"] = restart_peak / writer_peak;
    std::fprintf(stderr, "%s\n", remembered->c_str());
    h->Stop(SIGTERM, std::chrono::seconds(120));
  }
}
BENCHMARK(BM_TrackedRestart)
    ->ArgNames({"offenders"})
    ->Arg(200'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

double IdleCores(pid_t pid, std::chrono::seconds over);
double LiveChildrenSeconds(pid_t pid);
double ThreadsOnCpuSeconds(pid_t pid);

// How long an idle agent is measured: KORVANTILE_IDLE_SECONDS when set (a
// span of minutes holds a save of the hits, every five), else 40 s, long
// enough to hold one sweep of the evaluator's groups (every 30 s).
std::chrono::seconds IdleSpan() {
  const char* span = std::getenv("KORVANTILE_IDLE_SECONDS");
  const int seconds = span != nullptr ? std::atoi(span) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 40);
}

// Tracked, with the number of offenders, the memory ceiling in MB (binary),
// whether the shipped rules count too and the lines of each offender (below
// the threshold of three) as arguments: under a ceiling the evaluator sheds
// lines, and the peak must stay near the ceiling while the rate stays near
// the unbounded one. What an offender costs is the growth of the resident
// set over the started agent's, divided among the offenders: once the agent
// idled (settled) and at its peak.
void BM_FloodTracked(benchmark::State& state) {
  const int offenders = static_cast<int>(state.range(0));
  const int per = static_cast<int>(state.range(3));
  for (auto _ : state) {
    auto h = Started(state, std::to_string(state.range(1)) + "MB", state.range(2) != 0);
    if (!h) return;
    // A health row of the started agent written (every 2 s), for its heap.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const int64_t started_rss = StatusBytes(h->Pid(), "VmRSS:");
    const int64_t started_heap = HeapBytes(*h);
    const auto began = Clock::now();
    h->Append("logs/auth.log", Lines(offenders, offenders + 1, 3) + Lines(0, offenders, per) +
                                   Lines(offenders + 1, offenders + 2, 3));
    auto seen = WaitForBans(*h, 2, std::chrono::seconds(600));
    if (!seen) {
      state.SkipWithError("the last offender was not banned within 10 minutes");
      return;
    }
    const double seconds = Seconds(seen->last - began);
    state.SetIterationTime(seconds);
    state.counters["lines_per_second"] = (static_cast<double>(offenders) * per + 6) / seconds;
    state.counters["steady_lines_per_second"] =
        (static_cast<double>(offenders) * per + 3) / Seconds(seen->last - seen->first);
    state.counters["peak_rss_mib"] = static_cast<double>(PeakResidentBytes(h->Pid())) / (1 << 20);
    // What is still resident once every line is judged: the tracked
    // offenders without the lines in flight.
    state.counters["rss_mib"] = static_cast<double>(StatusBytes(h->Pid(), "VmRSS:")) / (1 << 20);
    // The pass that read the flood's end, and the writes it left, are over;
    // then the agent holding them idles.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["idle_cores"] = IdleCores(h->Pid(), IdleSpan());
    const auto per_offender = [&](int64_t bytes) {
      return static_cast<double>(bytes - started_rss) / offenders;
    };
    state.counters["settled_b_per_offender"] = per_offender(StatusBytes(h->Pid(), "VmRSS:"));
    state.counters["peak_b_per_offender"] = per_offender(PeakResidentBytes(h->Pid()));
    state.counters["heap_b_per_offender"] =
        static_cast<double>(HeapBytes(*h) - started_heap) / offenders;
    h->Stop(SIGTERM, std::chrono::seconds(60));
  }
}
// 100,000 under the 1 GiB ceiling of the other benchmark; 500,000 under 64
// and 256 MiB; 1,000,000 under 256 MiB; 100,000 and 1,000,000 with the
// shipped rules under 1 GiB; 10,000, 100,000 and 1,000,000 of two lines
// each, alone and with the shipped rules, under 8 GiB, which bounds none of
// them (1 GiB holds 262,144 groups a rule), for what a tracked offender
// costs.
BENCHMARK(BM_FloodTracked)
    ->ArgNames({"offenders", "mib", "shipped", "per"})
    ->Args({kOffenders, 1024, 0, 1})
    ->Args({500'000, 64, 0, 1})
    ->Args({500'000, 256, 0, 1})
    ->Args({1'000'000, 256, 0, 1})
    ->Args({kOffenders, 1024, 1, 1})
    ->Args({1'000'000, 1024, 1, 1})
    ->Args({10'000, 8192, 0, 2})
    ->Args({kOffenders, 8192, 0, 2})
    ->Args({1'000'000, 8192, 0, 2})
    ->Args({10'000, 8192, 1, 2})
    ->Args({kOffenders, 8192, 1, 2})
    ->Args({1'000'000, 8192, 1, 2})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The processor time the agent and the children it reaped have used so
// far (user and system), in seconds.
double CpuSeconds(pid_t pid) {
  return StatSeconds("/proc/" + std::to_string(pid) + "/stat", 12, 15);
}

// The share of a core the agent uses over the given time, doing nothing else.
double IdleCores(pid_t pid, std::chrono::seconds over) {
  const double before = CpuSeconds(pid);
  std::this_thread::sleep_for(over);
  return (CpuSeconds(pid) - before) / static_cast<double>(over.count());
}

// The elements the kernel adds in the agent's namespace, as "nft monitor"
// prints them, each with when its line came: a child that lives as long as
// this, read on a thread of its own. Only the trickle's elements and the
// probe's are kept (a restore adds a million others). Made before the
// agent starts, the monitor's first look at the ruleset is short: made
// later, it reads every element in force first, for minutes at a million.
class KernelAdds {
 public:
  explicit KernelAdds(testutil::AgentHarness& h) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execlp("ip", "ip", "netns", "exec", h.Namespace().name().c_str(), "stdbuf", "-oL", "nft",
               "monitor", "new", "elements", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
  }
  ~KernelAdds() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  KernelAdds(const KernelAdds&) = delete;
  KernelAdds& operator=(const KernelAdds&) = delete;

  // Whether the monitor tells of what the kernel adds: it fills its cache
  // of the ruleset first, which takes long with a million elements, so a
  // probe element goes into a table of its own every second until told.
  bool Listening(testutil::AgentHarness& h, std::chrono::seconds within) {
    auto ran = h.Namespace().Run(
        {"nft", "add table inet bench_probe; add set inet bench_probe seen { type ipv4_addr; }"});
    if (!ran || !ran->exit.Ok()) return false;
    const auto end = Clock::now() + within;
    for (int i = 1; Clock::now() < end; ++i) {
      const std::string probe = fmt::format("192.0.2.{}", i % 250 + 1);
      (void)h.Namespace().Run({"nft", "add element inet bench_probe seen { " + probe + " }"});
      if (Added(" " + probe + " ", Clock::now() + std::chrono::seconds(1))) return true;
    }
    return false;
  }

  // When the kernel told of an element holding text, waiting up to the
  // deadline; nullopt past it.
  std::optional<Clock::time_point> Added(const std::string& text, Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    std::optional<Clock::time_point> at;
    cv_.wait_until(lock, deadline, [&] {
      for (const auto& [line, when] : lines_) {
        if (line.find(text) != std::string::npos) at = when;
      }
      return at.has_value();
    });
    return at;
  }

 private:
  void Read(int fd) {
    FILE* in = ::fdopen(fd, "r");
    char buf[4096];
    while (in != nullptr && std::fgets(buf, sizeof buf, in) != nullptr) {
      const auto now = Clock::now();
      const std::string_view line(buf);
      if (line.find(" 10.200.0.") == line.npos && line.find("bench_probe") == line.npos) continue;
      std::lock_guard lock(mu_);
      lines_.emplace_back(buf, now);
      cv_.notify_all();
    }
    if (in != nullptr) std::fclose(in);
  }

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Clock::time_point>> lines_;  // guarded by mu_
  std::thread reader_;
};

// The trickle of the header into log, addresses 10.200.0.1 and on (outside
// the flood's); the seconds each ban took from its third line to the kernel,
// sorted, or nullopt (the state is skipped) when one never came within wait.
std::optional<std::vector<double>> Trickle(benchmark::State& state, testutil::AgentHarness& h,
                                           KernelAdds& kernel, std::string_view log, int addresses,
                                           std::chrono::seconds wait = std::chrono::seconds(30)) {
  constexpr auto kApart = std::chrono::milliseconds(700);
  if (!kernel.Listening(h, std::chrono::seconds(600))) {
    state.SkipWithError("nft monitor told of no element within 10 minutes");
    return std::nullopt;
  }
  std::vector<double> took;
  for (int i = 0; i < addresses; ++i) {
    const std::string ip = "10.200.0." + std::to_string(i + 1);
    const std::string line = "Dec 16 05:00:00 web sshd[7]: Failed password for oper from " + ip;
    for (int n = 0; n < 2; ++n) {
      h.Append(log, line + " port " + std::to_string(40000 + n) + " ssh2\n");
      std::this_thread::sleep_for(kApart);
    }
    const std::string element = " " + ip + " . 22 ";
    if (kernel.Added(element, Clock::now())) {
      state.SkipWithError((ip + " was banned before its third line").c_str());
      return std::nullopt;
    }
    const auto written = Clock::now();
    h.Append(log, line + " port 40002 ssh2\n");
    const auto at = kernel.Added(element, written + wait);
    if (!at) {
      state.SkipWithError(fmt::format("no element for {} within {} s", ip, wait.count()).c_str());
      return std::nullopt;
    }
    took.push_back(Seconds(*at - written));
  }
  std::sort(took.begin(), took.end());
  return took;
}

// Latency with the number of bans in force and of offenders tracked first,
// and whether the shipped rules count too, as arguments.
void BM_LineToKernel(benchmark::State& state) {
  constexpr int kAddresses = 24;
  const int bans = static_cast<int>(state.range(0));
  const int tracked = static_cast<int>(state.range(1));
  for (auto _ : state) {
    std::unique_ptr<KernelAdds> kernel;
    auto h = Started(state, "1GB", state.range(2) != 0, bans, [&](testutil::AgentHarness& made) {
      kernel = std::make_unique<KernelAdds>(made);
    });
    if (!h) return;
    if (tracked > 0) {
      // As the tracked flood: the ban after them says every line was read.
      h->Append("logs/auth.log", Lines(0, tracked, 1) + Lines(tracked, tracked + 1, 3));
      if (!WaitForBans(*h, bans + 1, std::chrono::seconds(600))) {
        state.SkipWithError("the tracked offenders were not read within 10 minutes");
        return;
      }
      // The pass that read the flood's end, and the writes it left, are over.
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    state.counters["idle_cores"] = IdleCores(h->Pid(), std::chrono::seconds(40));
    auto took = Trickle(state, *h, *kernel, "logs/auth.log", kAddresses);
    if (!took) return;
    const auto at = [&](double q) {
      return (*took)[std::min(took->size() - 1, static_cast<size_t>(q * static_cast<double>(took->size())))];
    };
    state.SetIterationTime(at(0.5));
    state.counters["median_ms"] = at(0.5) * 1000;
    state.counters["p99_ms"] = at(0.99) * 1000;
    state.counters["max_ms"] = took->back() * 1000;
    state.counters["rss_mib"] = static_cast<double>(StatusBytes(h->Pid(), "VmRSS:")) / (1 << 20);
    h->Stop(SIGTERM, std::chrono::seconds(60));
  }
}
BENCHMARK(BM_LineToKernel)
    ->ArgNames({"bans", "tracked", "shipped"})
    ->Args({0, 0, 0})
    ->Args({0, 0, 1})
    ->Args({kOffenders, 0, 1})
    ->Args({1'000'000, 0, 1})
    ->Args({0, kOffenders, 1})
    ->Args({0, 1'000'000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Many rules, with the number of rules and how many parsers they are spread
// over as arguments: rule i counts three lines in a minute of parser i mod
// parsers and bans for an hour. With one parser every rule reads the
// banning tree's failed logins, so each offender reaches the threshold of
// all of them at once; with a parser for each rule, each of its own
// (prefilter and expression) that no failed login matches, so a failed
// login meets the banning tree's rule alone. The time from launch until
// enforcement was restored (the configuration taken), the trickle's time
// from line to kernel, the lines the agent's log wrote for each banned
// offender, the resident set, and the time SIGTERM takes to end the agent.
void BM_ManyRules(benchmark::State& state) {
  constexpr int kAddresses = 5;
  const int rules = static_cast<int>(state.range(0));
  const int parsers = static_cast<int>(state.range(1));
  for (auto _ : state) {
    auto made = Made(state);
    if (!made) return;
    testutil::AgentHarness& h = *made;
    h.WriteBanningTree();
    for (int p = 0; p < parsers && parsers > 1; ++p) {
      h.Write(fmt::format("conf/parsers/probe{}.yaml", p),
              fmt::format("parser: probe{0}\nlog: ssh\nprefilter: '{0}probe '\n"
                          "regex: '{0}probe from (?P<ip>\\S+)'\n",
                          p));
    }
    for (int r = 0; r < rules; ++r) {
      const std::string parser = parsers > 1 ? fmt::format("probe{}", r % parsers) : "refused";
      h.Write(fmt::format("conf/rules/many{}.yaml", r),
              fmt::format("rule: many{}\nparsers: [{}]\nthreshold: 3/1m\nban: hour\nreport: none\n",
                          r, parser));
    }
    std::unique_ptr<KernelAdds> kernel = std::make_unique<KernelAdds>(h);
    const auto began = Clock::now();
    if (!h.Start() || !h.WaitForLine("enforcement restored", std::chrono::seconds(1800))) {
      state.SkipWithError("the agent did not start within 30 minutes");
      return;
    }
    const double start = Seconds(Clock::now() - began);
    const auto log_lines = [&h] {
      const std::string err = h.Stderr();
      return static_cast<double>(std::count(err.begin(), err.end(), '\n'));
    };
    const double lines_before = log_lines();
    auto took = Trickle(state, h, *kernel, "logs/auth.log", kAddresses, std::chrono::seconds(600));
    if (!took) return;
    state.SetIterationTime((*took)[took->size() / 2]);
    state.counters["start_s"] = start;
    state.counters["median_ms"] = (*took)[took->size() / 2] * 1000;
    state.counters["max_ms"] = took->back() * 1000;
    state.counters["log_lines_per_ban"] = (log_lines() - lines_before) / kAddresses;
    state.counters["rss_mib"] = static_cast<double>(StatusBytes(h.Pid(), "VmRSS:")) / (1 << 20);
    const auto stopping = Clock::now();
    h.Stop(SIGTERM, std::chrono::seconds(120));
    state.counters["stop_s"] = Seconds(Clock::now() - stopping);
  }
}
BENCHMARK(BM_ManyRules)
    ->ArgNames({"rules", "parsers"})
    ->Args({100'000, 1})
    ->Args({100'000, 100'000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 10,000 idle files under one pattern, as the header says.
void BM_IdleFiles(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const auto name = [](int i) { return "logs/many/app" + std::to_string(i) + ".log"; };
  for (auto _ : state) {
    auto made = Made(state);
    if (!made) return;
    testutil::AgentHarness& h = *made;
    h.WriteBanningTree("  - path: " + h.Path("logs/many/*.log") + "\n    log: ssh\n    ports: [22]\n");
    for (int i = 0; i < files; ++i) h.Write(name(i), "");
    const auto began = Clock::now();
    if (!h.Start() || !h.WaitForLine("enforcement restored", std::chrono::seconds(600))) {
      state.SkipWithError("the agent did not start");
      return;
    }
    const double start = Seconds(Clock::now() - began);
    // Past the first rescan, which looks at every file once.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const auto span = IdleSpan();
    const double helper_before = LiveChildrenSeconds(h.Pid());
    const double threads_before = ThreadsOnCpuSeconds(h.Pid());
    const double idle = IdleCores(h.Pid(), span);
    const double over = static_cast<double>(span.count());
    const double helper = (LiveChildrenSeconds(h.Pid()) - helper_before) / over;
    const double threads = (ThreadsOnCpuSeconds(h.Pid()) - threads_before) / over;
    const double rss = static_cast<double>(StatusBytes(h.Pid(), "VmRSS:")) / (1 << 20);
    // The idle figures stand whatever the trickle gives (a benchmark that
    // fails prints no counters).
    std::fprintf(stderr, "%d files idle over %llds: %.6f core (threads %.6f, helper %.6f)\n", files,
                 static_cast<long long>(span.count()), idle + helper, threads, helper);
    state.counters["start_s"] = start;
    state.counters["idle_cores"] = idle + helper;
    state.counters["threads_cores"] = threads;
    state.counters["helper_cores"] = helper;
    state.counters["rss_mib"] = rss;
    KernelAdds kernel(h);
    auto took = Trickle(state, h, kernel, name(files - 1), 3);
    if (!took) return;
    state.SetIterationTime(start);
    state.counters["peak_rss_mib"] = static_cast<double>(PeakResidentBytes(h.Pid())) / (1 << 20);
    state.counters["last_file_ban_ms"] = took->back() * 1000;
    h.Stop(SIGTERM, std::chrono::seconds(60));
  }
}
BENCHMARK(BM_IdleFiles)
    ->ArgNames({"files"})
    ->Arg(1)
    ->Arg(10'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The processor time each of the agent's threads has used so far, in
// seconds, by thread id.
std::map<std::string, double> ThreadSeconds(pid_t pid) {
  std::map<std::string, double> threads;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    const std::string tid = entry.path().filename();
    threads[tid] = StatSeconds(entry.path().string() + "/stat", 12, 13);
  }
  return threads;
}

// Calls fn with the /proc directory of each of the agent's children that
// runs now.
void EachLiveChild(pid_t pid, const std::function<void(const std::string&)>& fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    auto stat = file::ReadFile(entry.path().string() + "/stat");
    if (!stat || stat->rfind(')') == std::string::npos) continue;
    std::istringstream in(stat->substr(stat->rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    if (in >> state >> parent && parent == pid) fn(entry.path().string());
  }
}

// The time the threads of the agent and of its children that run now
// (nft's helper) have been on a processor, in seconds, to the nanosecond
// (/proc's schedstat): what a span of a quiet agent costs, which the clock
// ticks of IdleCores tell only to 10 ms (a thread that ended within the
// span is left out; IdleCores counts it).
double ThreadsOnCpuSeconds(pid_t pid) {
  double seconds = 0;
  auto of = [&seconds](const std::string& proc) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/task", ec)) {
      auto line = file::ReadFile(entry.path().string() + "/schedstat");
      if (line) seconds += std::strtod(line->c_str(), nullptr) / 1e9;
    }
  };
  of("/proc/" + std::to_string(pid));
  EachLiveChild(pid, of);
  return seconds;
}

// The processor time the agent's children that run now (nft's helper
// process) have used so far, in seconds: a helper that lives as long as
// the agent is never reaped, so the agent's own figures leave it out.
double LiveChildrenSeconds(pid_t pid) {
  double seconds = 0;
  EachLiveChild(pid, [&seconds](const std::string& proc) {
    seconds += StatSeconds(proc + "/stat", 12, 13);
  });
  return seconds;
}

// Idle with bans in force: the first argument's bans stored before the
// start and restored by it; once the restore has settled
// (KORVANTILE_SETTLE_SECONDS, default 120: the watch's first audits of a
// million bans take a minute or two), the agent's processor time over
// IdleSpan, and the share of its busiest thread (each thread's share goes
// to standard error, for a profile of that thread), and with it nft's
// helper process (helper_cores). With a second
// argument, every that many seconds one new address writes its three
// failed lines and is banned: a quiet server still bans now and then, and
// each ban is an addition the kernel tells of.
void BM_IdleBans(benchmark::State& state) {
  const int bans = static_cast<int>(state.range(0));
  const auto every = std::chrono::seconds(state.range(1));
  const char* settle_text = std::getenv("KORVANTILE_SETTLE_SECONDS");
  const int settle = settle_text != nullptr && std::atoi(settle_text) > 0 ? std::atoi(settle_text) : 120;
  for (auto _ : state) {
    auto h = Started(state, "1GB", false, bans);
    if (!h) return;
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const auto span = IdleSpan();
    const std::map<std::string, double> before = ThreadSeconds(h->Pid());
    const double cpu_before = CpuSeconds(h->Pid());
    const double helper_before = LiveChildrenSeconds(h->Pid());
    const auto began = Clock::now();
    int banned = 0;
    while (Clock::now() - began < span) {
      const auto next = every.count() > 0 ? began + every * (banned + 1) : began + span;
      std::this_thread::sleep_until(std::min(next, began + span));
      if (every.count() > 0 && Clock::now() < began + span) {
        // Addresses 10.201.x.y, outside the restored bans.
        const std::string ip = fmt::format("10.201.{}.{}", banned >> 8 & 255, banned & 255);
        std::string lines;
        for (int n = 0; n < 3; ++n) {
          lines += StampOfNow() + " web sshd[7]: Failed password for oper from " + ip + " port " +
                   std::to_string(40000 + n) + " ssh2\n";
        }
        h->Append("logs/auth.log", lines);
        ++banned;
      }
    }
    const double helper =
        (LiveChildrenSeconds(h->Pid()) - helper_before) / static_cast<double>(span.count());
    const double idle =
        (CpuSeconds(h->Pid()) - cpu_before) / static_cast<double>(span.count()) + helper;
    const std::map<std::string, double> after = ThreadSeconds(h->Pid());
    double busiest = 0;
    std::string busiest_tid;
    for (const auto& [tid, seconds] : after) {
      auto was = before.find(tid);
      const double cores =
          (seconds - (was != before.end() ? was->second : 0)) / static_cast<double>(span.count());
      std::fprintf(stderr, "thread %s: %.5f core\n", tid.c_str(), cores);
      if (cores > busiest) {
        busiest = cores;
        busiest_tid = tid;
      }
    }
    std::fprintf(stderr, "busiest thread %s over %llds\n", busiest_tid.c_str(),
                 static_cast<long long>(span.count()));
    state.SetIterationTime(idle);
    state.counters["idle_cores"] = idle;
    state.counters["busiest_thread_cores"] = busiest;
    state.counters["helper_cores"] = helper;
    state.counters["new_bans"] = banned;
    state.counters["bans_in_force"] = static_cast<double>(Bans(*h));
    state.counters["rss_mib"] = static_cast<double>(StatusBytes(h->Pid(), "VmRSS:")) / (1 << 20);
    h->Stop(SIGTERM, std::chrono::seconds(120));
  }
}
BENCHMARK(BM_IdleBans)
    ->ArgNames({"bans", "ban_every_s"})
    ->Args({70'000, 0})
    ->Args({70'000, 10})
    ->Args({1'000'000, 0})
    ->Args({1'000'000, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Line to kernel with bans in force: the triggered flood of the argument's
// addresses banned first, then BM_LineToKernel's trickle, each ban timed
// from the write of its third line to the kernel's word of its element.
void BM_BanToKernel(benchmark::State& state) {
  constexpr int kAddresses = 30;
  const int banned = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto h = Started(state);
    if (!h) return;
    // Started before the flood: the monitor reads the whole ruleset before
    // it tells of changes, minutes at a million elements on a loaded machine.
    KernelAdds kernel(*h);
    if (banned > 0) {
      // Until every address is banned, or the count stood still for five
      // minutes (an address the flood lost must not hold the figure up; a
      // loaded machine's flood of a million pauses for a minute and more).
      h->Append("logs/auth.log", Lines(0, banned, 3));
      int64_t n = 0;
      for (auto moved = Clock::now();
           n < banned && Clock::now() - moved < std::chrono::minutes(5);) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (const int64_t now = Bans(*h); now != n) {
          n = now;
          moved = Clock::now();
        }
      }
      state.counters["flood_banned"] = static_cast<double>(n);
      // The passes that enforced the flood's last bans are over.
      std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    auto took = Trickle(state, *h, kernel, "logs/auth.log", kAddresses);
    if (!took) return;
    state.SetIterationTime((*took)[took->size() / 2]);
    state.counters["median_ms"] = (*took)[took->size() / 2] * 1000;
    state.counters["min_ms"] = took->front() * 1000;
    state.counters["max_ms"] = took->back() * 1000;
    h->Stop(SIGTERM, std::chrono::seconds(60));
  }
}
BENCHMARK(BM_BanToKernel)
    ->ArgNames({"banned"})
    ->Arg(0)
    ->Arg(kOffenders)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvantile

BENCHMARK_MAIN();
