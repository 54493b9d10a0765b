// The running agent under a flood: the built program in a network namespace
// of its own, enforcing, following one log file into which the benchmark
// writes the failed logins of 100,000 distinct addresses.
//
//   Triggered: three lines per address (300,000 lines) reach the rule's
//   threshold of three; the time runs from the first write to the
//   100,000th ban row in the state file, so it covers reading, matching,
//   counting, deciding, the state file and nftables.
//   Tracked: one line per address, below the threshold, so the agent holds
//   100,000 offenders in memory; a last address then reaches the threshold,
//   and its ban says every line before it was read.
//
// The memory ceiling is set to what the default gives on a 2 GiB machine
// (half of it). Peak memory is the agent's VmHWM. Needs root (namespace).
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/file/file.h"
#include "internal/sqlite/connection.h"
#include "internal/testutil/agent_harness.h"

namespace korvantile {
namespace {

constexpr int kOffenders = 100'000;

void WriteTree(const testutil::AgentHarness& h) {
  h.Write("conf/agent.yaml", "logs:\n  - path: " + h.Path("logs/auth.log") +
                                 "\n    log: ssh\n    ports: [22]\nlimits:\n  memory: 1GiB\n");
  h.Write("conf/parsers/refused.yaml",
          "parser: refused\nlog: ssh\nprefilter: 'Failed '\n"
          "regex: 'Failed password for (?P<user>\\S+) from (?P<ip>\\S+) port (?P<src_port>\\d+)'\n");
  h.Write("conf/policies/hour.yaml", "policy: hour\ndurations: [1h]\nports: service\n");
  h.Write("conf/rules/refused.yaml",
          "rule: refused\nparsers: [refused]\nthreshold: 3/1h\nban: hour\nreport: none\n");
  h.Write("logs/auth.log", "");
}

// Address i of the flood: 10.a.b.c, never the sentinel below.
std::string Offender(int i) {
  return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
         std::to_string(i & 255);
}

std::string Lines(int from, int to, int per) {
  std::string out;
  out.reserve(static_cast<size_t>(to - from) * per * 90);
  int port = 1024;
  for (int round = 0; round < per; ++round) {
    for (int i = from; i < to; ++i) {
      out += "Dec 16 05:00:00 web sshd[7]: Failed password for root from " + Offender(i) +
             " port " + std::to_string(port++ % 60000 + 1024) + " ssh2\n";
    }
  }
  return out;
}

int64_t Bans(const testutil::AgentHarness& h) {
  sqlite::OpenOptions o;
  o.path = h.StatePath();
  o.mode = sqlite::Mode::kReadOnly;
  auto conn = sqlite::Connection::Open(o);
  if (!conn) return -1;
  auto n = conn->QueryInt64("SELECT count(*) FROM sanctions");
  return n ? *n : -1;
}

int64_t PeakResidentBytes(pid_t pid) {
  auto status = file::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return 0;
  const size_t at = status->find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::stoll(status->substr(at + 6)) * 1024;
}

// Waits until the state file holds want ban rows; false after the deadline.
bool WaitForBans(const testutil::AgentHarness& h, int64_t want, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (Bans(h) >= want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::unique_ptr<testutil::AgentHarness> Started(benchmark::State& state) {
  auto h = testutil::AgentHarness::Create(AGENT_BINARY);
  if (!h) {
    state.SkipWithError(("no network namespace: " + h.error().message()).c_str());
    return nullptr;
  }
  WriteTree(**h);
  if (!(*h)->Start() || !(*h)->WaitForLine("enforcement restored")) {
    state.SkipWithError("the agent did not start");
    return nullptr;
  }
  return std::move(*h);
}

void BM_FloodTriggered(benchmark::State& state) {
  for (auto _ : state) {
    auto h = Started(state);
    if (!h) return;
    const std::string flood = Lines(0, kOffenders, 3);
    const auto began = std::chrono::steady_clock::now();
    h->Append("logs/auth.log", flood);
    if (!WaitForBans(*h, kOffenders, std::chrono::seconds(600))) {
      state.SkipWithError("not every offender was banned within 10 minutes");
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(seconds);
    state.counters["lines_per_second"] = 3.0 * kOffenders / seconds;
    state.counters["peak_rss_mib"] = static_cast<double>(PeakResidentBytes(h->Pid())) / (1 << 20);
    h->Stop(SIGTERM, std::chrono::seconds(60));
  }
}
BENCHMARK(BM_FloodTriggered)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FloodTracked(benchmark::State& state) {
  for (auto _ : state) {
    auto h = Started(state);
    if (!h) return;
    const auto began = std::chrono::steady_clock::now();
    h->Append("logs/auth.log", Lines(0, kOffenders, 1));
    h->Append("logs/auth.log", Lines(kOffenders, kOffenders + 1, 3));
    if (!WaitForBans(*h, 1, std::chrono::seconds(600))) {
      state.SkipWithError("the last offender was not banned within 10 minutes");
      return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.SetIterationTime(seconds);
    state.counters["lines_per_second"] = (kOffenders + 3.0) / seconds;
    state.counters["peak_rss_mib"] = static_cast<double>(PeakResidentBytes(h->Pid())) / (1 << 20);
    h->Stop(SIGTERM, std::chrono::seconds(60));
  }
}
BENCHMARK(BM_FloodTracked)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace korvantile

BENCHMARK_MAIN();
