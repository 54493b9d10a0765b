// Speed and memory of one replay over a generated auth.log: 2,000,000
// lines over the last week, 5% of them failures from 20,000 addresses, read
// by a rule of the five ssh parsers the presets carry, with file lines
// matched on the caller's thread alone (argument 1) and on as many threads as
// the replay takes (argument 0). Reports lines per second and the process's
// peak resident memory.
//
// And a log dense in verdicts, for how time and memory grow with them: of
// every four lines, three failures of one address within a second (a
// verdict) and one ordinary line, each address once; the first argument is
// the number of lines (a quarter of it attackers), the second the rule:
// the five parsers (0), or the shipped ssh rule, whose login that works
// takes points back (1). Every hit is kept, so that the verdicts are one
// per attacker. Reports verdicts per second and the peak memory (the
// process's: run one size alone with --benchmark_filter for its own).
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
#include <functional>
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

// The configuration of both logs: the five parsers, the ssh policy and a
// rule of them all (or the shipped ssh rule, which reads the same five),
// reading root/log/auth.log.
void WriteConf(const std::string& root, bool shipped_rule) {
  const std::string src = KORVANTILE_SOURCE_DIR "/shipped/";
  for (const char* p : kParsers) {
    Write(root + "/conf/parsers/" + p + ".yaml", Read(src + "parsers/" + p + ".yaml"));
  }
  Write(root + "/conf/policies/ssh.yaml", Read(src + "policies/ssh.yaml"));
  std::string rule = "rule: ssh\nparsers:\n";
  for (const char* p : kParsers) rule += std::string("  - ") + p + "\n";
  rule += "threshold: [3/1m, 5/24h, 10/30d]\nban: ssh\nreport: none\n";
  Write(root + "/conf/rules/ssh.yaml", shipped_rule ? Read(src + "rules/ssh.yaml") : rule);
  if (shipped_rule) {
    Write(root + "/conf/reports/ssh-brute-force.yaml", Read(src + "reports/ssh-brute-force.yaml"));
  }
  Write(root + "/conf/agent.yaml",
        "logs:\n  - path: " + root + "/log/auth.log\n    log: ssh\n    ports: [22]\n");
}

// Writes root/log/auth.log: `lines` lines spread evenly over the `span`
// seconds before now, the text after the sshd prefix of line i given by body.
void WriteLog(const std::string& root, int lines, int64_t span,
              const std::function<std::string(int)>& body) {
  std::filesystem::create_directories(root + "/log");
  std::FILE* f = std::fopen((root + "/log/auth.log").c_str(), "w");
  const int64_t start = std::time(nullptr) - span;
  std::string line;
  for (int i = 0; i < lines; ++i) {
    const int64_t at = start + static_cast<int64_t>(i) * span / lines;
    line = Stamp(at) + " web1 sshd[" + std::to_string(1000 + i % 30000) + "]: " + body(i) + '\n';
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
}

std::string QuietServer(int i) {
  if (i % kFailEvery != 0) return kNoise[i % std::size(kNoise)];
  // Each address fails five times in a row, about half a minute apart.
  const int a = (i / kFailEvery / 5) * 7919 % kAddresses;
  return Failure(i / kFailEvery,
                 "185." + std::to_string(a / 256) + "." + std::to_string(a % 256) + ".9");
}

std::string DenseInVerdicts(int i) {
  if (i % 4 == 3) return kNoise[i % std::size(kNoise)];
  const int a = i / 4;
  return "Failed password for invalid user admin from 10." + std::to_string(a / 65536 % 256) + "." +
         std::to_string(a / 256 % 256) + "." + std::to_string(a % 256) + " port 40022 ssh2";
}

// The tree under REPLAY_BENCH_TREE when it is set (kept), else a temporary
// one that lives as long as the value.
struct Tree {
  std::unique_ptr<testutil::TempDir> temp;
  std::string root;
};

Tree MakeTree(bool shipped_rule = false) {
  Tree t;
  if (const char* keep = std::getenv("REPLAY_BENCH_TREE")) {
    t.root = keep;
  } else {
    t.temp = std::make_unique<testutil::TempDir>();
    t.root = t.temp->path();
  }
  WriteConf(t.root, shipped_rule);
  return t;
}

// Runs the replay of root's tree once per iteration and counts what the
// last run gave, with the process's peak resident memory.
void RunReplays(benchmark::State& state, const std::string& root, const Options& options) {
  config::LoadOptions load;
  load.preset_dir = "";
  auto cfg = config::Load(root + "/conf", load);
  if (!cfg) {
    state.SkipWithError(cfg.error().Text().c_str());
    return;
  }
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
  state.counters["verdicts/s"] = benchmark::Counter(static_cast<double>(last.verdicts.size()),
                                                    benchmark::Counter::kIsIterationInvariantRate);
  state.counters["hits"] = static_cast<double>(last.hits);
  state.counters["verdicts"] = static_cast<double>(last.verdicts.size());
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

void BM_ReplayAuthLog(benchmark::State& state) {
  const Tree tree = MakeTree();
  WriteLog(tree.root, kLines, kWeek, QuietServer);
  Options options;
  options.threads = static_cast<int>(state.range(0));
  RunReplays(state, tree.root, options);
}
BENCHMARK(BM_ReplayAuthLog)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_ReplayDenseVerdicts(benchmark::State& state) {
  const Tree tree = MakeTree(state.range(1) != 0);
  const auto lines = static_cast<int>(state.range(0));
  // Four lines a second: each address's three failures fall within the
  // rule's minute, and the newest verdicts are still in force.
  WriteLog(tree.root, lines, lines / 4, DenseInVerdicts);
  Options options;
  options.max_events = lines;
  RunReplays(state, tree.root, options);
}
BENCHMARK(BM_ReplayDenseVerdicts)
    ->ArgNames({"lines", "shipped"})
    ->ArgsProduct({{40'000, 200'000, 400'000, 1'600'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace korvantile::replay

BENCHMARK_MAIN();
