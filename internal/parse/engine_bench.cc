// Speed of the parser engine on a generated auth.log of sshd lines, 5% of
// them failures from many addresses, with 8 parsers of one category; alone
// on lines in memory, and behind a follower reading the file. And on
// access-log lines with web parsers, which also read a line percent-decoded
// (the same parsers under another category, which do not, for comparison):
// one line in the first argument holds an escape (0: none), and the
// allocations per line are counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "internal/parse/engine.h"
#include "internal/tail/file.h"
#include "internal/testutil/temp_dir.h"

// Every allocation of the program, counted. g++ takes the free() of a
// replaced operator delete for a mismatch with the operator new whose
// memory it frees, though both are these replacements over malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<int64_t> allocations{0};

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace korvantile::parse {
namespace {

constexpr int kLines = 2'000'000;

config::Parser P(std::string name, std::string pattern, std::string prefilter,
                 std::vector<std::string> any = {}) {
  config::Parser p;
  p.name = std::move(name);
  p.category = "auth";
  p.pattern = std::move(pattern);
  p.prefilter = std::move(prefilter);
  p.prefilter_any = std::move(any);
  return p;
}

Engine SshEngine() {
  auto e = Engine::New(std::vector<config::Parser>{
      P("ssh-failed-password",
        R"(Failed password for (?:invalid user )?(?P<user>\S+) from (?P<ip>\S+) port \d+)",
        "Failed password"),
      P("ssh-invalid-user", R"(Invalid user (?P<user>\S*) from (?P<ip>\S+))", "Invalid user"),
      P("ssh-preauth-close",
        R"(Connection closed by (?:authenticating user \S+ )?(?P<ip>\S+) port \d+ \[preauth\])",
        "[preauth]"),
      P("ssh-max-auth", R"(maximum authentication attempts exceeded .* from (?P<ip>\S+))",
        "maximum authentication attempts"),
      P("ssh-bad-protocol", R"((?:Bad protocol version|banner exchange).* (?P<ip>[0-9a-f.:]+))", "",
        {"Bad protocol version", "banner exchange"}),
      P("ssh-no-ident", R"(Did not receive identification string from (?P<ip>\S+))",
        "Did not receive identification"),
      P("ssh-pam-failure", R"(authentication failure;.* rhost=(?P<ip>\S+))",
        "authentication failure"),
      P("ssh-kex", R"((?:Unable to negotiate|kex_exchange_identification).* (?P<ip>[0-9a-f.:]+))",
        "", {"Unable to negotiate", "kex_exchange_identification"}),
  });
  return std::move(*e);
}

std::string Line(int i) {
  std::string ts = "Dec 15 23:41:" + std::to_string(10 + i % 50);
  std::string pid = std::to_string(1000 + i % 30000);
  if (i % 20 == 0) {
    return ts + " web1 sshd[" + pid + "]: Failed password for root from 203.0." +
           std::to_string(i / 20 % 256) + "." + std::to_string(i / 5120 % 256) + " port " +
           std::to_string(30000 + i % 30000) + " ssh2";
  }
  switch (i % 4) {
    case 0:
      return ts + " web1 sshd[" + pid +
             "]: Accepted publickey for deploy from 192.0.2.10 port 50022 ssh2: ED25519 "
             "SHA256:Qm9vN2ZhY2U";
    case 1:
      return ts + " web1 sshd[" + pid +
             "]: pam_unix(sshd:session): session opened for user deploy(uid=1000) by (uid=0)";
    case 2:
      return ts + " web1 sshd[" + pid +
             "]: Received disconnect from 192.0.2.10 port 50022:11: disconnected by user";
    default:
      return ts + " web1 sshd[" + pid + "]: pam_unix(sshd:session): session closed for user deploy";
  }
}

void BM_MatchAlone(benchmark::State& state) {
  std::vector<std::string> lines;
  lines.reserve(kLines);
  for (int i = 0; i < kLines; ++i) lines.push_back(Line(i));
  Engine engine = SshEngine();
  std::vector<Hit> hits;
  int64_t found = 0;
  for (auto _ : state) {
    for (const std::string& l : lines) {
      engine.Match("auth", l, &hits);
      found += static_cast<int64_t>(hits.size());
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["hits"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MatchAlone)->Unit(benchmark::kMillisecond);

// The sshd lines again, with the argument's parsers more in their category
// (as many rules of their own would bring), none of which any line passes:
// each gated by a literal of its own, or, with gated 0, by the literal its
// expression needs. What a line costs as parsers are added that it could
// never match.
void BM_MatchManyParsers(benchmark::State& state) {
  constexpr int kManyLines = 2'000;
  const int extra = static_cast<int>(state.range(0));
  const bool gated = state.range(1) != 0;
  std::vector<config::Parser> parsers;
  for (int i = 0; i < extra; ++i) {
    const std::string word = std::to_string(i) + "probe ";
    parsers.push_back(P("probe" + std::to_string(i), word + R"(from (?P<ip>\S+))",
                        gated ? word : ""));
  }
  std::vector<config::Parser> all = {
      P("ssh-failed-password",
        R"(Failed password for (?:invalid user )?(?P<user>\S+) from (?P<ip>\S+) port \d+)",
        "Failed password")};
  all.insert(all.end(), parsers.begin(), parsers.end());
  auto engine = Engine::New(all);
  if (!engine) return state.SkipWithError(engine.error().message().c_str());
  std::vector<std::string> lines;
  for (int i = 0; i < kManyLines; ++i) lines.push_back(Line(i));
  std::vector<Hit> hits;
  int64_t found = 0;
  for (auto _ : state) {
    for (const std::string& l : lines) {
      engine->Match("auth", l, &hits);
      found += static_cast<int64_t>(hits.size());
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kManyLines);
  state.counters["ns_per_line"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kManyLines,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MatchManyParsers)
    ->ArgNames({"parsers", "gated"})
    ->ArgsProduct({{0, 100, 10'000, 100'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

void BM_FollowAndMatch(benchmark::State& state) {
  testutil::TempDir dir;
  const std::string path = dir.File("auth.log");
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < kLines; ++i) out << Line(i) << '\n';
  }
  Engine engine = SshEngine();
  std::vector<Hit> hits;
  int64_t found = 0;
  for (auto _ : state) {
    tail::File f("auth", path, {.from_start = true});
    int64_t got = 0;
    for (;;) {
      const int64_t before = got;
      auto st = f.Poll([&](const tail::TailLine& l) {
        engine.Match("auth", l.text, &hits);
        found += static_cast<int64_t>(hits.size());
        ++got;
      });
      if (!st || got == before) break;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_FollowAndMatch)->Unit(benchmark::kMillisecond);

constexpr int kWebLines = 200'000;

Engine WebEngine(const std::string& category) {
  const std::string head =
      R"(^(?P<ip>[0-9A-Fa-f:.]+) \S+ (?P<user>.*?) \[(?P<time>[^\]]+)\] "(?P<method>[A-Z]+) )";
  const std::string tail = R"((?:\?(?P<query>\S*))? [^"]*" (?P<status>\d{3}) )";
  auto web = [&](std::string name, std::string path, std::string prefilter) {
    config::Parser p =
        P(std::move(name), head + "(?P<path>" + path + ")" + tail, std::move(prefilter));
    p.category = category;
    return p;
  };
  auto e = Engine::New(std::vector<config::Parser>{
      web("secret", R"(/(?:[^ /?"]+/){0,2}\.(?:env|git/config))", "/."),
      web("backdoor", R"((?:/[^ /?"]+)*/(?:wso|alfa|c99|r57)\.php)", ".php"),
      web("config", R"(/(?:[^ /?"]+/){0,2}wp-config\.php\.bak)", "wp-config"),
  });
  return std::move(*e);
}

// An access-log line; with an escape in its query every `escaped`-th line.
std::string WebLine(int i, int escaped) {
  std::string line = "198.51.100." + std::to_string(i % 250) +
                     " - - [16/Dec/2026:13:40:03 +0000] \"GET /blog/page-" +
                     std::to_string(i % 977);
  if (escaped > 0 && i % escaped == 0) line += "?s=caf%C3%A9+au+lait";
  return line + " HTTP/1.1\" 200 5120 \"-\" \"Mozilla/5.0 (X11; Linux x86_64; rv:128.0)\"";
}

void BM_MatchWebLines(benchmark::State& state) {
  const int escaped = static_cast<int>(state.range(0));  // every n-th line holds '%'; 0: none
  const std::string category = state.range(1) != 0 ? "http" : "web";  // http: decoded too
  std::vector<std::string> lines;
  for (int i = 0; i < kWebLines; ++i) lines.push_back(WebLine(i, escaped));
  Engine engine = WebEngine(category);
  std::vector<Hit> hits;
  int64_t found = 0;
  const int64_t before = allocations.load();
  for (auto _ : state) {
    for (const std::string& l : lines) {
      engine.Match(category, l, &hits);
      found += static_cast<int64_t>(hits.size());
    }
  }
  const double matched = static_cast<double>(state.iterations()) * kWebLines;
  state.counters["allocs/line"] = static_cast<double>(allocations.load() - before) / matched;
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kWebLines);
}
BENCHMARK(BM_MatchWebLines)
    ->ArgsProduct({{0, 10, 1}, {0, 1}})
    ->ArgNames({"escape_every", "decoded"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvantile::parse

BENCHMARK_MAIN();
