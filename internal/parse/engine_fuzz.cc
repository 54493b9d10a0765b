// Fuzz target for the parser engine on log lines, with the parsers the
// programs ship. The first byte picks a log category; the first line of the
// rest lists gate tokens separated by "|", the other lines are log lines.
// Every hit comes from a parser of that category and holds the line itself;
// each capture is a piece of the line; the light form of the fields and the
// fields derived again from the stored line give the same captures; and the
// token gate passes a line exactly when some token occurs in it with ASCII
// letters folded; and the parsers that hit are exactly those whose gate, as
// a plain search, lets the line through and whose expression matches it
// (for a web parser: on the raw line, else on the percent-decoded line with
// the address before the first decoded escape), so the engine's quicker
// searches never turn a match away.

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "config/load.h"
#include "internal/parse/any_matcher.h"
#include "internal/parse/engine.h"
#include "internal/parse/matchable.h"
#include "internal/parse/percent.h"
#include "internal/regex/piece.h"
#include "internal/testutil/fuzz_check.h"
#include "shipped/shipped.h"

using namespace korvantile;

namespace {

// Tokens of one gate and their length: longer or more add states of 1 KiB
// each to build, not new paths.
constexpr size_t kMaxTokens = 8;
constexpr size_t kMaxTokenBytes = 12;

struct Shipped {
  std::vector<std::shared_ptr<config::Parser>> parsers;
  std::vector<std::unique_ptr<RE2>> expressions;  // by the index of parsers
  std::vector<std::string> categories;
  std::unique_ptr<parse::Engine> engine;
};

// The shipped preset tree loaded once, from a directory removed right after.
const Shipped& Presets() {
  static const Shipped* shipped = [] {
    std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    dir += "/korvantile-parse-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(dir.data()) != nullptr, dir);
    FUZZ_CHECK(shipped::Write(dir + "/presets").has_value(), dir);
    FUZZ_CHECK(mkdir((dir + "/conf").c_str(), 0700) == 0, dir);
    std::ofstream(dir + "/conf/agent.yaml") << "logs:\n  - path: /var/log/auth.log\n    log: ssh\n";
    auto cfg = config::Load(dir + "/conf", config::LoadOptions{dir + "/presets"});
    FUZZ_CHECK(cfg.has_value(), cfg ? "" : cfg.error().Text());
    nftw(
        dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
    auto* out = new Shipped;
    out->parsers = cfg->parsers;
    for (const auto& p : out->parsers)
      out->expressions.push_back(std::make_unique<RE2>(p->pattern));
    std::set<std::string> cats;
    for (const auto& p : out->parsers) cats.insert(p->category);
    out->categories.assign(cats.begin(), cats.end());
    auto engine = parse::Engine::New(out->parsers);
    FUZZ_CHECK(engine.has_value(), engine ? "" : engine.error().message());
    out->engine = std::make_unique<parse::Engine>(std::move(*engine));
    return out;
  }();
  return *shipped;
}

std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(parse::FoldByte(static_cast<uint8_t>(c)));
  return out;
}

void CheckGate(const std::vector<std::string>& tokens, std::string_view line,
               const parse::AnyMatcher& gate) {
  const std::string text = Folded(line);
  bool want = false;
  for (const std::string& t : tokens) {
    if (!t.empty() && text.find(Folded(t)) != std::string::npos) want = true;
  }
  FUZZ_CHECK(gate.Test(line) == want, std::string(line));
}

bool Gate(const config::Parser& p, std::string_view line) {
  if (p.prefilter_any.empty()) return line.find(p.prefilter) != std::string_view::npos;
  const std::string folded = Folded(line);
  return std::any_of(p.prefilter_any.begin(), p.prefilter_any.end(), [&](const std::string& t) {
    return !t.empty() && folded.find(Folded(t)) != std::string::npos;
  });
}

// Whether the expression matches the decoded line with its group ip, if it
// took part, ending at or before the first decoded escape.
bool DecodedMatch(const RE2& re, std::string_view decoded, size_t first_escape) {
  std::vector<regex::Piece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(regex::ToPiece(decoded), 0, decoded.size(), RE2::UNANCHORED, groups.data(),
                static_cast<int>(groups.size()))) {
    return false;
  }
  const auto ip = re.NamedCapturingGroups().find("ip");
  if (ip == re.NamedCapturingGroups().end()) return true;
  const regex::Piece& g = groups[static_cast<size_t>(ip->second)];
  return g.data() == nullptr ||
         static_cast<size_t>(g.data() - decoded.data()) + g.size() <= first_escape;
}

// The parsers of the category that should hit the line, in order: the gate
// as a plain search, then the expression, on the line as it is matched.
std::vector<std::string> WantedHits(const Shipped& s, std::string_view category,
                                    std::string_view line) {
  std::vector<std::string> out;
  std::string buf, decoded;
  const std::string_view text = parse::Matchable(line, &buf);
  const size_t first_escape = parse::PercentDecode(text, &decoded);
  for (size_t i = 0; i < s.parsers.size(); ++i) {
    const config::Parser& p = *s.parsers[i];
    if (p.category != category) continue;
    const RE2& re = *s.expressions[i];
    if (Gate(p, text) && RE2::PartialMatch(regex::ToPiece(text), re)) {
      out.push_back(p.name);
    } else if (category == "http" && first_escape != std::string_view::npos && Gate(p, decoded) &&
               DecodedMatch(re, decoded, first_escape)) {
      out.push_back(p.name);
    }
  }
  return out;
}

void CheckHits(const Shipped& s, std::string_view category, std::string_view line,
               std::vector<parse::Hit>* reused) {
  s.engine->Match(category, line, reused);
  std::vector<std::string> names;
  for (const parse::Hit& h : *reused) names.emplace_back(h.parser);
  FUZZ_CHECK(names == WantedHits(s, category, line), std::string(line));
  std::string buf, decoded;
  parse::PercentDecode(parse::Matchable(line, &buf), &decoded);
  const std::vector<parse::Hit> hits = s.engine->Match(category, line);
  FUZZ_CHECK(hits.size() == reused->size(), std::string(line));
  for (size_t i = 0; i < hits.size(); ++i) {
    const parse::Hit& h = hits[i];
    FUZZ_CHECK(h.parser == (*reused)[i].parser, std::string(line));
    FUZZ_CHECK(h.category == category, std::string(line));
    FUZZ_CHECK(
        std::any_of(s.parsers.begin(), s.parsers.end(),
                    [&](const auto& p) { return p->name == h.parser && p->category == category; }),
        std::string(h.parser));
    FUZZ_CHECK(h.fields.raw() == line && h.fields.HasCaptures(), std::string(line));
    const auto captures = h.fields.Map();
    if (captures) {
      for (const auto& [name, value] : *captures) {
        FUZZ_CHECK(!value.empty(), name);
        FUZZ_CHECK(
            line.find(value) != std::string_view::npos || decoded.find(value) != std::string::npos,
            name + "=" + value);
        FUZZ_CHECK(h.fields.Get(name) == value, name);
      }
    }
    const parse::Fields light = h.fields.Light();
    FUZZ_CHECK(light.Map() == captures, std::string(h.parser) + ": " + std::string(line));
    const auto again = s.engine->FieldsOf(h.parser, line);
    FUZZ_CHECK(again.has_value() && again->Map() == captures,
               std::string(h.parser) + ": " + std::string(line));
    // Only that it reads: a stamp may name any time of the year.
    (void)h.fields.Time(timefmt::Time{.unix_nanos = 1797292800LL * 1000000000});
  }
}

}  // namespace

// The shipped preset tree written, loaded and compiled, once before the first input, so that no
// input's time limit pays for it.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  Presets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Shipped& s = Presets();
  const std::string& category = s.categories[data[0] % s.categories.size()];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  const size_t nl = rest.find('\n');
  std::string_view token_line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  std::vector<std::string> tokens;
  while (tokens.size() < kMaxTokens && !token_line.empty()) {
    const size_t bar = token_line.find('|');
    tokens.emplace_back(token_line.substr(0, std::min(bar, kMaxTokenBytes)));
    token_line = bar == std::string_view::npos ? std::string_view() : token_line.substr(bar + 1);
  }
  const parse::AnyMatcher gate(tokens);
  size_t letters = 0;
  for (const std::string& t : tokens) letters += t.size();
  FUZZ_CHECK(gate.States() <= letters + 1, std::to_string(gate.States()));

  std::vector<parse::Hit> reused;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    CheckGate(tokens, line, gate);
    CheckHits(s, category, line, &reused);
  }
  return 0;
}
