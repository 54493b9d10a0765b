// The preset corpus: lines the real services wrote, grouped in cases that say
// what the shipped rules must make of them. Every case runs alone through the
// agent's own road for a line (the parser engine, LineTime and LineTarget of
// the log inputs, a fresh evaluator and decider over every shipped rule, the
// agent enforcing), with the clock at the newest line read so far, as if
// the lines were read as they were written.
//
// The files are testdata/corpus/<service>.corpus, one directive a line:
//
//   # comment
//   == <case name>                 starts a case
//   input <category> [ports 22,2222] [target NAME]
//                                  the log input of the lines that follow (it
//                                  holds until the next input, across cases);
//                                  without ports, the category's usual ones
//   kind ordinary|attack|forged|missed
//                                  ordinary: nothing is banned; attack: exactly
//                                  the ban lines are banned; forged: the never
//                                  lines are not banned and the count lines hold;
//                                  missed: an attack whose lines are those of
//                                  ordinary traffic, left unbanned so that the
//                                  ordinary is (nothing is banned, the count lines
//                                  hold), an attack not recognised in the figures
//   line <raw line>                one line as the service writes it; \xHH is a
//                                  raw byte, \\ a backslash
//   line*N <raw line>              the same line N times
//   ban <address or prefix> <rule> the case ends with this ban by this rule
//   never <address>                no rule bans this address
//   count <address> <rule>         the rule counted a hit for this address
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/load.h"
#include "internal/agent/inputs.h"
#include "internal/clock/fake_clock.h"
#include "internal/eval/evaluator.h"
#include "internal/eval/offender_key.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/parse/engine.h"
#include "internal/sanction/decider.h"
#include "internal/testutil/temp_dir.h"
#include "internal/timefmt/timefmt.h"
#include "shipped/shipped.h"

namespace korvantile::shipped {
namespace {

constexpr char kCorpusDir[] = "testdata/corpus";

// The ports a category's services listen on, as tavrik init writes them.
const std::map<std::string, std::string>& UsualPorts() {
  static const std::map<std::string, std::string> ports = {
      {"ssh", "22"},   {"http", "80,443"},      {"mail", "25,465,587,143,993,110,995"},
      {"mysql", "3306"}, {"dns", "53"},          {"korvantile", "443"},
  };
  return ports;
}

enum class Kind { kNone, kOrdinary, kAttack, kForged, kMissed };

struct Input {
  std::string category;
  std::string ports;  // "22,2222"
  std::string target;
  friend auto operator<=>(const Input&, const Input&) = default;
};

// One expectation: a value, the rule (empty for never) and where it is written.
struct Expect {
  netaddr::Prefix value;
  std::string rule;
  int line = 0;
};

struct CorpusLine {
  size_t input = 0;  // index in Case::inputs
  std::string text;
};

struct Case {
  std::string file;
  int line = 0;
  std::string name;
  Kind kind = Kind::kNone;
  std::vector<Input> inputs;
  std::vector<CorpusLine> lines;
  std::vector<Expect> bans, nevers, counts;
};

std::string Where(const std::string& file, int line) { return file + ":" + std::to_string(line); }

// Undoes the escapes of a line: \xHH a byte, \\ a backslash; any other
// backslash stands for itself.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
    } else if (s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (s[i + 1] == 'x') {
      if (i + 3 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 2])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
        return std::nullopt;
      }
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

// An address at its full length, or a prefix as written.
std::optional<netaddr::Prefix> ValueOf(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto p = netaddr::Prefix::Parse(text);
    if (!p) return std::nullopt;
    return *p;
  }
  auto a = netaddr::Addr::Parse(text);
  if (!a) return std::nullopt;
  return netaddr::Prefix::Make(*a, a->BitLen());
}

// Reads one corpus file; a malformed directive is a test failure at its line.
std::vector<Case> ReadCorpus(const std::string& path) {
  std::vector<Case> cases;
  std::ifstream in(path, std::ios::binary);
  std::string raw;
  int n = 0;
  std::optional<Input> input;  // holds across cases until the next directive
  auto fault = [&](const std::string& what) { ADD_FAILURE() << Where(path, n) << ": " << what; };
  auto input_index = [&](Case& c) {
    auto it = std::find(c.inputs.begin(), c.inputs.end(), *input);
    if (it != c.inputs.end()) return static_cast<size_t>(it - c.inputs.begin());
    c.inputs.push_back(*input);
    return c.inputs.size() - 1;
  };
  while (std::getline(in, raw)) {
    ++n;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.empty() || raw[0] == '#') continue;
    const size_t sp = raw.find(' ');
    const std::string word = raw.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : raw.substr(sp + 1);
    if (word == "==") {
      cases.push_back(Case{.file = path, .line = n, .name = rest});
      continue;
    }
    if (word == "input") {
      const std::vector<std::string> w = Words(rest);
      if (w.empty() || UsualPorts().count(w[0]) == 0) {
        fault("input names no known category: " + rest);
        continue;
      }
      Input next{w[0], UsualPorts().at(w[0]), ""};
      bool ok = w.size() % 2 == 1;
      for (size_t i = 1; ok && i + 1 < w.size(); i += 2) {
        if (w[i] == "ports") {
          next.ports = w[i + 1];
        } else if (w[i] == "target") {
          next.target = w[i + 1];
        } else {
          ok = false;
        }
      }
      if (!ok) {
        fault("input: expected [ports P,Q] [target NAME] after the category: " + rest);
        continue;
      }
      input = next;
      continue;
    }
    if (cases.empty()) {
      fault("\"" + word + "\" before the first case (== name)");
      continue;
    }
    Case& c = cases.back();
    if (word == "kind") {
      if (rest == "ordinary") {
        c.kind = Kind::kOrdinary;
      } else if (rest == "attack") {
        c.kind = Kind::kAttack;
      } else if (rest == "forged") {
        c.kind = Kind::kForged;
      } else if (rest == "missed") {
        c.kind = Kind::kMissed;
      } else {
        fault("kind is ordinary, attack, forged or missed, not " + rest);
      }
    } else if (word == "line" || word.starts_with("line*")) {
      int times = 1;
      if (word != "line") {
        const std::string digits = word.substr(5);
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
          fault("line*N needs a number: " + word);
          continue;
        }
        times = std::stoi(digits);
      }
      if (!input) {
        fault("a line before any input directive");
        continue;
      }
      std::optional<std::string> text = Unescape(rest);
      if (!text) {
        fault("\\x needs two hexadecimal digits");
        continue;
      }
      const size_t idx = input_index(c);
      for (int i = 0; i < times; ++i) c.lines.push_back(CorpusLine{idx, *text});
    } else if (word == "ban" || word == "count" || word == "never") {
      const std::vector<std::string> w = Words(rest);
      const size_t want = word == "never" ? 1 : 2;
      std::optional<netaddr::Prefix> value = w.empty() ? std::nullopt : ValueOf(w[0]);
      if (w.size() != want || !value) {
        fault(word + (want == 1 ? " <address>" : " <address> <rule>") + " expected: " + rest);
        continue;
      }
      Expect e{*value, want == 2 ? w[1] : "", n};
      (word == "ban" ? c.bans : word == "count" ? c.counts : c.nevers).push_back(e);
    } else {
      fault("unknown directive \"" + word + "\"");
    }
  }
  return cases;
}

// The decider's view of the state file: no sanction before the case.
class NoHistory : public sanction::History {
 public:
  errors::Result<std::optional<store::Sanction>> ActiveSanctionFor(std::string_view,
                                                                   store::Time) override {
    return std::optional<store::Sanction>();
  }
  errors::Result<int64_t> SanctionCountSince(std::string_view, store::Time) override { return 0; }
};

struct Ban {
  netaddr::Prefix value;
  std::string rule;
};

struct Outcome {
  std::vector<Ban> bans;
  std::set<std::pair<std::string, std::string>> counted;  // (rule, offender key)
  int64_t recognised = 0;  // lines that added points to some rule
  std::set<std::string> parsers;  // the parsers that recognised a line
};

// A configuration of the shipped tree with the agent enforcing, and its engine.
struct Loaded {
  config::Config cfg;
  std::unique_ptr<parse::Engine> engine;
  std::set<std::string> dated;  // the parsers that declare a time field
};

class CorpusTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    presets_ = new testutil::TempDir();
    ASSERT_TRUE(Write(presets_->File("presets")));
  }
  static void TearDownTestSuite() {
    delete presets_;
    presets_ = nullptr;
  }

  // The configuration for a case's inputs: one input per category at its
  // usual ports, those of the case in place of their category's.
  const Loaded* Configure(const std::vector<Input>& inputs) {
    auto it = loaded_.find(inputs);
    if (it != loaded_.end()) return it->second.get();
    std::string yaml = "state: on\nlogs:\n";
    int k = 0;
    auto add = [&](const Input& in) {
      yaml += "  - path: /var/log/corpus/" + std::to_string(k++) + ".log\n    log: " +
              in.category + "\n    ports: [" + in.ports + "]\n";
      if (!in.target.empty()) yaml += "    target: " + in.target + "\n";
    };
    for (const auto& [category, ports] : UsualPorts()) {
      if (std::none_of(inputs.begin(), inputs.end(),
                       [&](const Input& in) { return in.category == category; })) {
        add(Input{category, ports, ""});
      }
    }
    for (const Input& in : inputs) add(in);
    const std::string dir = "conf" + std::to_string(loaded_.size());
    presets_->Write(dir + "/agent.yaml", yaml);
    auto cfg = config::Load(presets_->File(dir), config::LoadOptions{presets_->File("presets")});
    if (!cfg) {
      ADD_FAILURE() << "the shipped tree does not load:\n" << cfg.error().Text();
      return nullptr;
    }
    auto out = std::make_unique<Loaded>();
    out->cfg = std::move(*cfg);
    auto engine = parse::Engine::New(out->cfg.parsers);
    if (!engine) {
      ADD_FAILURE() << engine.error().message();
      return nullptr;
    }
    out->engine = std::make_unique<parse::Engine>(std::move(*engine));
    for (const auto& p : out->cfg.parsers) {
      if (!p->time_field.empty()) out->dated.insert(p->name);
    }
    return (loaded_[inputs] = std::move(out)).get();
  }

  // Runs the case's lines the way the agent reads them live.
  std::optional<Outcome> Run(const Case& c) {
    const Loaded* l = Configure(c.inputs);
    if (l == nullptr) return std::nullopt;
    parse::Engine& engine = *l->engine;

    // The hits of every line, and the newest time a line gives.
    const timefmt::Time now = timefmt::InLocalZone(clock::SystemClock().NowUnixNanos());
    std::vector<std::vector<parse::Hit>> hits(c.lines.size());
    std::optional<int64_t> oldest, newest;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      engine.Match(c.inputs[c.lines[i].input].category, c.lines[i].text, &hits[i]);
      for (const parse::Hit& h : hits[i]) {
        if (auto t = h.fields.Time(now)) {
          oldest = std::min(oldest.value_or(*t), *t);
          newest = std::max(newest.value_or(*t), *t);
        } else if (l->dated.count(std::string(h.parser))) {
          // Undated, a replay would leave the line out and the live agent
          // would date it when read.
          ADD_FAILURE() << "parser " << h.parser
                        << " declares a time field and reads no time in: " << c.lines[i].text;
        }
      }
    }
    const timefmt::Time ref = timefmt::InLocalZone(newest.value_or(now.unix_nanos));

    clock::FakeClock wall(oldest.value_or(now.unix_nanos));
    auto decider = sanction::NewDecider(l->cfg, &history_, wall);
    if (!decider) {
      ADD_FAILURE() << decider.error().message();
      return std::nullopt;
    }
    sanction::Decider& d = **decider;
    eval::Partitioned parts = eval::Partition(l->cfg.rules, /*have_geo=*/false);
    eval::Options options;
    options.count_scale = [&d](std::string_view rule, std::string_view key, int64_t points) {
      return d.CountScale(rule, key, points);
    };
    options.clock = &wall;
    auto evaluator = eval::Evaluator::New(parts.rules, std::move(options));
    if (!evaluator) {
      ADD_FAILURE() << evaluator.error().message();
      return std::nullopt;
    }

    Outcome out;
    auto decide = [&](std::vector<eval::Trigger> triggers) {
      for (const eval::Trigger& t : triggers) {
        auto decided = d.Decide(t, wall.NowUnixNanos());
        if (!decided) {
          ADD_FAILURE() << "decision failed: " << decided.error().message();
          continue;
        }
        // A ban made, or an active one made longer or wider: both reach the kernel.
        if (decided->action != sanction::kEnforce && decided->action != sanction::kExpanded) {
          continue;
        }
        out.bans.push_back(Ban{decided->sanction->value, t.rule});
        d.Commit(*decided);
      }
    };
    const auto keys = CountingKeys(parts.rules);
    std::vector<agent::LineClock> clocks(c.inputs.size());  // one per file, as the agent keeps
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // The clock moves on to the line's own time, never back.
      for (const parse::Hit& h : hits[i]) {
        if (auto t = h.fields.Time(ref); t && *t > wall.NowUnixNanos()) wall.Set(*t);
      }
      const timefmt::Time read_at = timefmt::InLocalZone(wall.NowUnixNanos());
      const Input& in = c.inputs[c.lines[i].input];
      bool counts = false;
      for (parse::Hit& h : hits[i]) {
        for (const auto& [rule, key] : keys) {
          if (!key.count(std::string(h.parser))) continue;
          if (auto k = key.at(std::string(h.parser)).Of(h.fields.Get("ip"))) {
            out.counted.emplace(rule, key.at(std::string(h.parser)).Text(*k));
            counts = true;
          }
        }
        eval::Event ev;
        ev.unix_nanos = agent::LineTime(h.fields, read_at, &clocks[c.lines[i].input]);
        ev.seq = i + 1;
        ev.parser = std::string(h.parser);
        out.parsers.insert(ev.parser);
        const std::string target = agent::LineTarget(in.target, h.fields);
        ev.fields = target.empty() ? std::move(h.fields) : h.fields.WithTarget(target);
        decide((*evaluator)->Process(ev));
      }
      decide((*evaluator)->Tick(wall.NowUnixNanos()));
      if (counts) ++out.recognised;
    }
    decide((*evaluator)->Flush());
    return out;
  }

  // Per rule, the offender key of each parser that adds points to it.
  static std::map<std::string, std::map<std::string, eval::KeyFunc>> CountingKeys(
      const std::vector<std::shared_ptr<config::Rule>>& rules) {
    std::map<std::string, std::map<std::string, eval::KeyFunc>> out;
    for (const auto& r : rules) {
      auto key = eval::MakeKeyFunc(r->group_by);
      if (!key) continue;
      for (const config::MatchEntry& m : r->match) {
        if (m.weight > 0 || !m.weight_field.empty()) out[r->name][m.parser] = *key;
      }
    }
    return out;
  }

  static testutil::TempDir* presets_;
  std::map<std::vector<Input>, std::unique_ptr<Loaded>> loaded_;
  NoHistory history_;
};

testutil::TempDir* CorpusTest::presets_ = nullptr;

// The figures of one file, or of all.
struct Totals {
  int64_t lines = 0;
  int64_t ordinary = 0, attacks = 0, forged = 0;
  int64_t recognised = 0;     // attack cases that ended with all their bans
  int64_t attack_lines = 0, counted_lines = 0;  // lines of attack cases; those that added points
  int64_t ordinary_bans = 0;  // bans in ordinary cases
  int64_t forged_bans = 0;    // bans of a never address

  void Add(const Totals& o) {
    lines += o.lines;
    ordinary += o.ordinary;
    attacks += o.attacks;
    forged += o.forged;
    recognised += o.recognised;
    attack_lines += o.attack_lines;
    counted_lines += o.counted_lines;
    ordinary_bans += o.ordinary_bans;
    forged_bans += o.forged_bans;
  }
  std::string Text(const std::string& name) const {
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "%-16s %6lld lines  %3lld ordinary  %3lld attack  %3lld forged  "
                  "%3lld/%lld attacks recognised (%lld/%lld of their lines counted)  "
                  "%lld ordinary bans  %lld forged bans\n",
                  name.c_str(), static_cast<long long>(lines), static_cast<long long>(ordinary),
                  static_cast<long long>(attacks), static_cast<long long>(forged),
                  static_cast<long long>(recognised), static_cast<long long>(attacks),
                  static_cast<long long>(counted_lines), static_cast<long long>(attack_lines),
                  static_cast<long long>(ordinary_bans), static_cast<long long>(forged_bans));
    return buf;
  }
};

std::string Describe(const Ban& b) { return b.value.ToString() + " by " + b.rule; }

// Checks one case against its outcome and adds it to the totals.
void Judge(const Case& c, const Outcome& o, Totals* t) {
  t->lines += static_cast<int64_t>(c.lines.size());
  auto banned = [&](const Expect& e) {
    return std::any_of(o.bans.begin(), o.bans.end(),
                       [&](const Ban& b) { return b.value == e.value && b.rule == e.rule; });
  };
  std::string got;
  for (const Ban& b : o.bans) got += "\n  banned " + Describe(b);
  for (const Expect& e : c.nevers) {
    for (const Ban& b : o.bans) {
      if (!b.value.Contains(e.value.addr())) continue;
      ++t->forged_bans;
      ADD_FAILURE() << Where(c.file, e.line) << ": " << e.value.addr().ToString()
                    << " must never be banned, and is: " << Describe(b);
    }
  }
  for (const Expect& e : c.bans) {
    EXPECT_TRUE(banned(e)) << Where(c.file, e.line) << ": no ban of " << e.value.ToString()
                           << " by " << e.rule << got;
  }
  for (const Expect& e : c.counts) {
    auto key = eval::MakeKeyFunc("ip");
    const std::string k = key->Text(*key->Of(e.value.addr().ToString()));
    EXPECT_TRUE(o.counted.count({e.rule, k}))
        << Where(c.file, e.line) << ": rule " << e.rule << " counted no hit for " << k;
  }
  switch (c.kind) {
    case Kind::kOrdinary:
      ++t->ordinary;
      t->ordinary_bans += static_cast<int64_t>(o.bans.size());
      EXPECT_TRUE(o.bans.empty()) << "ordinary traffic banned:" << got;
      break;
    case Kind::kAttack: {
      ++t->attacks;
      t->attack_lines += static_cast<int64_t>(c.lines.size());
      t->counted_lines += o.recognised;
      EXPECT_FALSE(c.bans.empty()) << "an attack case names no ban";
      bool all = !c.bans.empty();
      for (const Expect& e : c.bans) all = all && banned(e);
      if (all) ++t->recognised;
      for (const Ban& b : o.bans) {
        const bool listed = std::any_of(c.bans.begin(), c.bans.end(), [&](const Expect& e) {
          return b.value == e.value && b.rule == e.rule;
        });
        EXPECT_TRUE(listed) << "a ban the case does not list: " << Describe(b);
      }
      break;
    }
    case Kind::kMissed:
      ++t->attacks;
      t->attack_lines += static_cast<int64_t>(c.lines.size());
      t->counted_lines += o.recognised;
      EXPECT_TRUE(c.bans.empty()) << "a missed attack names a ban";
      EXPECT_TRUE(o.bans.empty()) << "a missed attack is banned (make it an attack case):" << got;
      break;
    case Kind::kForged:
      ++t->forged;
      EXPECT_FALSE(c.nevers.empty()) << "a forged case names no never address";
      break;
    case Kind::kNone:
      ADD_FAILURE() << "the case has no kind";
      break;
  }
}

TEST_F(CorpusTest, EveryCaseEndsAsItSays) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpusDir)) {
    if (entry.path().extension() == ".corpus") files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no *.corpus file in " << kCorpusDir;

  Totals all;
  std::string figures;
  std::set<std::string> seen;
  for (const std::string& file : files) {
    Totals per_file;
    for (const Case& c : ReadCorpus(file)) {
      SCOPED_TRACE(Where(c.file, c.line) + ": case \"" + c.name + "\"");
      EXPECT_FALSE(c.lines.empty()) << "a case without lines";
      std::optional<Outcome> o = Run(c);
      if (!o) continue;
      Judge(c, *o, &per_file);
      seen.insert(o->parsers.begin(), o->parsers.end());
    }
    figures += per_file.Text(std::filesystem::path(file).stem().string());
    all.Add(per_file);
  }
  figures += all.Text("all");
  // Every shipped pattern is meant to have lines here; the ones without are named.
  std::string unseen;
  if (const Loaded* l = Configure({}); l != nullptr) {
    for (const auto& p : l->cfg.parsers) {
      if (!seen.count(p->name)) unseen += (unseen.empty() ? "" : " ") + p->name;
    }
  }
  if (!unseen.empty()) figures += "parsers with no corpus line: " + unseen + "\n";
  std::fputs(figures.c_str(), stdout);
  EXPECT_EQ(all.ordinary_bans, 0);
  EXPECT_EQ(all.forged_bans, 0);
}

}  // namespace
}  // namespace korvantile::shipped
