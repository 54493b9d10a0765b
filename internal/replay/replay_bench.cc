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
// And the traffic of a server on the internet, read by the shipped ssh rule:
// 2,000,000 lines made of the cases of the preset corpus (sshd.corpus, lines
// sshd wrote), ordinary logins, monitors and key scans beside password
// guessing and scans, each case played again and again over the last week
// with addresses of its own and its own spacing in time, the plays
// interleaved as a busy server's log has them.
//
// With REPLAY_BENCH_TREE set to a directory, the configuration tree and the
// log are written there and kept, so that the agent's own dry run can be
// timed on them: korvantile-agent -config DIR/conf -dry-run 0 (-rule ssh).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// One line of a corpus case: its time in seconds after the case's first
// line, and the text after its stamp (" web1 sshd[...]: ...").
struct CaseLine {
  int64_t offset = 0;
  std::string rest;
};

// The seconds of a corpus stamp, classic ("Dec 16 13:40:03", "Jun  7",
// "Jun 07") or RFC 3339 (fraction and zone ignored), and where it ends;
// nothing for a line without one. Only differences within a case are used.
std::optional<std::pair<int64_t, size_t>> CorpusStamp(std::string_view line) {
  struct tm tm {};
  const std::string s(line.substr(0, 40));
  const char* end = std::isdigit(static_cast<unsigned char>(s[0]))
                        ? ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)
                        : ::strptime(s.c_str(), "%b %d %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  tm.tm_year = std::max(tm.tm_year, 126);
  size_t at = static_cast<size_t>(end - s.c_str());
  while (at < line.size() && line[at] != ' ') ++at;  // an RFC 3339 fraction and zone
  return std::pair<int64_t, size_t>{static_cast<int64_t>(::timegm(&tm)), at};
}

// The cases of the ssh corpus, each its lines in order.
std::vector<std::vector<CaseLine>> CorpusCases() {
  std::ifstream in(KORVANTILE_SOURCE_DIR "/shipped/testdata/corpus/sshd.corpus");
  std::vector<std::vector<CaseLine>> cases;
  int64_t first = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("== ")) cases.emplace_back();
    if (!l.starts_with("line ") || cases.empty()) continue;
    const std::string_view text = std::string_view(l).substr(5);
    const auto stamp = CorpusStamp(text);
    if (!stamp) continue;
    if (cases.back().empty()) first = stamp->first;
    cases.back().push_back(CaseLine{stamp->first - first, std::string(text.substr(stamp->second))});
  }
  std::erase_if(cases, [](const std::vector<CaseLine>& c) { return c.empty(); });
  return cases;
}

// Gives play n of a case addresses of its own: the documentation networks
// the corpus uses become networks numbered after the play; the bystander
// 10.77.9.3 that forged lines name stays the same in every play.
std::string Readdress(std::string text, int n) {
  const std::string v4 = std::to_string(11 + n / 65536 % 200) + "." +
                         std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) + ".";
  char v6[32];
  std::snprintf(v6, sizeof v6, "2001:db8:%x:", n % 65536);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"203.0.113.", v4},
                                 {"198.51.100.", v4},
                                 {"192.0.2.", v4},
                                 {"2001:db8:", v6}}) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Writes root/log/auth.log: `lines` lines of the corpus's cases played one
// after the other in turn, the plays' starts spread evenly over the week
// before now, every line at its play's start plus its offset in the case
// (lines that would lie ahead of now left out), all in time order.
void WriteSshdTraffic(const std::string& root, int lines) {
  const std::vector<std::vector<CaseLine>> cases = CorpusCases();
  const int64_t now = std::time(nullptr);
  const auto begin = [&](int n, int plays) {
    return now - kWeek + static_cast<int64_t>(n) * kWeek / plays;
  };
  // The lines `plays` plays give before now.
  const auto kept = [&](int plays) {
    size_t k = 0;
    for (int n = 0; n < plays; ++n) {
      for (const CaseLine& l : cases[static_cast<size_t>(n) % cases.size()]) {
        k += begin(n, plays) + l.offset <= now ? 1 : 0;
      }
    }
    return k;
  };
  // The fewest plays that give the lines, so that they reach up to now.
  int low = 1, high = lines;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (kept(mid) >= static_cast<size_t>(lines)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  struct Timed {
    int64_t at;
    std::string rest;
  };
  std::vector<Timed> out;
  out.reserve(static_cast<size_t>(lines));
  for (int n = 0; n < low; ++n) {
    for (const CaseLine& l : cases[static_cast<size_t>(n) % cases.size()]) {
      const int64_t at = begin(n, low) + l.offset;
      if (at <= now) out.push_back(Timed{at, Readdress(l.rest, n)});
    }
  }
  out.resize(std::min(out.size(), static_cast<size_t>(lines)));
  std::stable_sort(out.begin(), out.end(),
                   [](const Timed& a, const Timed& b) { return a.at < b.at; });
  std::filesystem::create_directories(root + "/log");
  std::FILE* f = std::fopen((root + "/log/auth.log").c_str(), "w");
  for (const Timed& t : out) {
    const std::string line = Stamp(t.at) + t.rest + '\n';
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

void BM_ReplaySshdTraffic(benchmark::State& state) {
  const Tree tree = MakeTree(/*shipped_rule=*/true);
  WriteSshdTraffic(tree.root, kLines);
  Options options;
  options.rule = "ssh";
  RunReplays(state, tree.root, options);
}
BENCHMARK(BM_ReplaySshdTraffic)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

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
