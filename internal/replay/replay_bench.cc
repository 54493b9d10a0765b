// Speed and memory of one replay over a generated auth.log: 2,000,000
// lines over the last week, 5% of them failures from 20,000 addresses, read
// by a rule of the five ssh parsers the presets carry, with file lines
// matched on the caller's thread alone (argument 1) and on as many threads as
// the replay takes (argument 0). Reports lines per second and the process's
// peak resident memory.
//
// With REPLAY_BENCH_TREE set to a directory, the configuration tree and the
// log are written there and kept, so that the agent's own dry run can be
// timed on them: korvantile-agent -config DIR/conf -dry-run 0.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "config/load.h"
#include "internal/replay/replay.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::replay {
namespace {

constexpr int kLines = 2'000'000;
constexpr int kFailEvery = 20;  // 5%
constexpr int kAddresses = 20'000;
constexpr int64_t kWeek = 7 * 86400;

constexpr const char* kParsers[] = {"ssh-auth-fail", "ssh-preauth-abort", "ssh-auth-abandoned",
                                    "ssh-auth-timeout", "ssh-banner-invalid"};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A syslog stamp in the local zone, as the parsers read it.
std::string Stamp(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

std::string Failure(int i, const std::string& ip) {
  switch (i % 5) {
    case 0:
      return "Failed password for invalid user admin from " + ip + " port 40022 ssh2";
    case 1:
      return "Connection closed by " + ip + " port 40022 [preauth]";
    case 2:
      return "Disconnected from invalid user oracle " + ip + " port 40022 [preauth]";
    case 3:
      return "Timeout before authentication for connection from " + ip + " to 10.0.0.1, pid = 4242";
    default:
      return "banner exchange: Connection from " + ip + " port 40022: invalid format";
  }
}

// Lines of a quiet server between the failures; some pass a gate but not
// its expression.
constexpr const char* kNoise[] = {
    "Accepted publickey for deploy from 10.0.0.5 port 52100 ssh2: ED25519 SHA256:abcdef",
    "pam_unix(sshd:session): session opened for user deploy(uid=1000) by (uid=0)",
    "pam_unix(sshd:session): session closed for user deploy",
    "Received disconnect from 10.0.0.5 port 52100:11: disconnected by user",
    "Disconnected from user deploy 10.0.0.5 port 52100",
    "Connection closed by 10.0.0.7 port 41000",
};

void WriteTree(const std::string& root) {
  const std::string src = KORVANTILE_SOURCE_DIR "/shipped/";
  for (const char* p : kParsers) {
    Write(root + "/conf/parsers/" + p + ".yaml", Read(src + "parsers/" + p + ".yaml"));
  }
  Write(root + "/conf/policies/ssh.yaml", Read(src + "policies/ssh.yaml"));
  std::string rule = "rule: ssh\nparsers:\n";
  for (const char* p : kParsers) rule += std::string("  - ") + p + "\n";
  rule += "threshold: [3/1m, 5/24h, 10/30d]\nban: ssh\nreport: none\n";
  Write(root + "/conf/rules/ssh.yaml", rule);
  Write(root + "/conf/agent.yaml",
        "logs:\n  - path: " + root + "/log/auth.log\n    log: ssh\n    ports: [22]\n");
  std::filesystem::create_directories(root + "/log");
  std::FILE* f = std::fopen((root + "/log/auth.log").c_str(), "w");
  const int64_t start = std::time(nullptr) - kWeek;
  std::string line;
  for (int i = 0; i < kLines; ++i) {
    const int64_t at = start + static_cast<int64_t>(i) * kWeek / kLines;
    line = Stamp(at) + " web1 sshd[" + std::to_string(1000 + i % 30000) + "]: ";
    if (i % kFailEvery == 0) {
      // Each address fails five times in a row, about half a minute apart.
      const int a = (i / kFailEvery / 5) * 7919 % kAddresses;
      line += Failure(i / kFailEvery,
                      "185." + std::to_string(a / 256) + "." + std::to_string(a % 256) + ".9");
    } else {
      line += kNoise[i % std::size(kNoise)];
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

void BM_ReplayAuthLog(benchmark::State& state) {
  std::unique_ptr<testutil::TempDir> temp;
  std::string root;
  if (const char* keep = std::getenv("REPLAY_BENCH_TREE")) {
    root = keep;
  } else {
    temp = std::make_unique<testutil::TempDir>();
    root = temp->path();
  }
  WriteTree(root);
  config::LoadOptions load;
  load.preset_dir = "";
  auto cfg = config::Load(root + "/conf", load);
  if (!cfg) {
    state.SkipWithError(cfg.error().Text().c_str());
    return;
  }
  Options options;
  options.threads = static_cast<int>(state.range(0));
  Report last;
  for (auto _ : state) {
    auto r = Run(*cfg, options);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    last = std::move(*r);
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(last.lines),
                                                 benchmark::Counter::kIsIterationInvariantRate);
  state.counters["hits"] = static_cast<double>(last.hits);
  state.counters["verdicts"] = static_cast<double>(last.verdicts.size());
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_ReplayAuthLog)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace korvantile::replay

BENCHMARK_MAIN();
