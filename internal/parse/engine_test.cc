#include "internal/parse/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/parse/any_matcher.h"

namespace korvantile::parse {
namespace {

using ::testing::HasSubstr;

config::Parser P(std::string name, std::string category, std::string pattern, std::string prefilter,
                 std::vector<std::string> any = {}) {
  config::Parser p;
  p.name = std::move(name);
  p.category = std::move(category);
  p.pattern = std::move(pattern);
  p.prefilter = std::move(prefilter);
  p.prefilter_any = std::move(any);
  return p;
}

std::vector<std::string> Names(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const Hit& h : hits) out.emplace_back(h.parser);
  return out;
}

TEST(Engine, GatesDecideWhetherTheExpressionRuns) {
  // Every expression matches anything: only the gate can refuse a line.
  auto engine = Engine::New(std::vector<config::Parser>{
      P("literal", "auth", ".*", "Failed"),
      P("tokens", "auth", ".*", "", {"Failed", "invalid user"}),
      P("empty-prefilter", "auth", ".*", ""),
  });
  ASSERT_TRUE(engine) << engine.error().message();
  struct Case {
    const char* line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Failed password", {"literal", "tokens", "empty-prefilter"}},
      {"failed password", {"tokens", "empty-prefilter"}},  // the literal is case-sensitive
      {"Invalid User admin", {"tokens", "empty-prefilter"}},
      {"Accepted password", {"empty-prefilter"}},
      {"", {"empty-prefilter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Names(engine->Match("auth", c.line)), c.want);
  }
}

// A few tokens are searched one by one, more go through the automaton: both
// let the same lines through.
TEST(Engine, TokenGatesAgreeWithTheAutomaton) {
  const std::vector<std::vector<std::string>> lists = {
      {"Failed"},
      {"Failed", "invalid user"},
      {"banner exchange", "Bad protocol", "Protocol major", "kex_exchange"},
      {"banner exchange", "Bad protocol", "Protocol major", "kex_exchange", "Did not receive"},
      {"", "zz"},
  };
  const std::vector<std::string> lines = {
      "FAILED password",
      "Invalid User admin",
      "unfailed",
      "sshd[1]: banner EXCHANGE: Connection from 10.0.0.1 port 2",
      "sshd[1]: Did not receive identification string from 10.0.0.1",
      "kex_exchange_identification: read: Connection reset",
      "Accepted publickey for deploy",
      "a zz b",
      "",
  };
  for (const auto& tokens : lists) {
    auto engine = Engine::New(std::vector<config::Parser>{P("p", "auth", ".*", "", tokens)});
    ASSERT_TRUE(engine);
    const AnyMatcher automaton(tokens);
    for (const std::string& line : lines) {
      SCOPED_TRACE(std::to_string(tokens.size()) + " tokens: " + line);
      EXPECT_EQ(engine->Match("auth", line).size(), automaton.Test(line) ? 1u : 0u);
    }
  }
}

// Before an expression runs, the line is searched for the literals every
// match holds. Lines the expression matches must never be turned away by
// that search, whatever the case or the characters that fold into ASCII.
TEST(Engine, RequiredLiteralsNeverTurnAwayAMatch) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* prefilter;
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {"required literals present", R"(Failed password for (?P<user>\S+) from (?P<ip>\S+))",
       "Failed", "Failed password for root from 203.0.113.7", true},
      {"a required literal missing", R"(Failed password for (?P<user>\S+) from (?P<ip>\S+))",
       "Failed", "Failed password for root by 203.0.113.7", false},
      {"folded by the expression", "(?i)timeout before (?P<ip>\\S+)", "",
       "TIMEOUT BEFORE 203.0.113.7", true},
      {"Kelvin sign for a folded k", "(?i)kelvin (?P<ip>\\S+)", "elvin",
       "\xe2\x84\xaa"
       "elvin 203.0.113.7",
       true},
      {"long s for a folded s", "(?i)session from (?P<ip>\\S+)", "ession",
       "\xc5\xbf"
       "ession from 203.0.113.7",
       true},
      {"capital I with a dot", R"(\x{130}stanbul from (?P<ip>\S+))", "stanbul",
       "\xc4\xb0stanbul from 203.0.113.7", true},
      {"alternatives", "Failed (?:password|publickey) for (?P<user>\\S+)", "Failed",
       "Failed publickey for root", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = Engine::New(std::vector<config::Parser>{P("p", "auth", c.pattern, c.prefilter)});
    ASSERT_TRUE(engine) << engine.error().message();
    ASSERT_EQ(RE2::PartialMatch(c.line, RE2(c.pattern)), c.want);
    EXPECT_EQ(engine->Match("auth", c.line).size(), c.want ? 1u : 0u);
  }
}

TEST(Engine, TriesEveryParserOfTheCategoryInOrder) {
  auto engine = Engine::New(std::vector<config::Parser>{
      P("b-second", "auth", "from (?P<ip>\\S+)", "from"),
      P("other", "web", ".*", ""),
      P("a-first", "auth", "Failed .* from (?P<ip>\\S+)", "Failed"),
      P("never", "auth", "^nothing$", "from"),
  });
  ASSERT_TRUE(engine);
  auto hits = engine->Match("auth", "Failed password for root from 203.0.113.7 port 22");
  EXPECT_EQ(Names(hits), (std::vector<std::string>{"b-second", "a-first"}));
  EXPECT_EQ(hits[1].category, "auth");
  EXPECT_EQ(hits[1].fields.Get("ip"), "203.0.113.7");
  EXPECT_TRUE(engine->Match("mail", "from x").empty());
  EXPECT_EQ(engine->GetStats()["other"].lines, 0);
  EXPECT_EQ(engine->GetStats()["never"].lines, 1);
}

// Thousands of parsers in one category, each gated by a literal of its own,
// among parsers the scan cannot file (a short gate, a gate of tokens, no
// gate but the literals its expression needs): a line gives exactly the
// hits that trying every parser in order gives, in that order, and every
// parser is counted as offered every line of its category.
TEST(Engine, ALineGivesTheHitsOfEveryParserInOrderAmongThousands) {
  constexpr int kProbes = 3000;
  std::vector<config::Parser> parsers;
  for (int i = 0; i < kProbes; ++i) {
    const std::string word = std::to_string(i) + "probe ";
    parsers.push_back(P("probe" + std::to_string(i), "auth", word + "from (?P<ip>\\S+)", word));
    if (i == 10) parsers.push_back(P("short", "auth", "ab (?P<ip>\\S+)", "ab"));
    if (i == 20) {
      parsers.push_back(P("tokens", "auth", "(?:Failed|Invalid) .* from (?P<ip>\\S+)", "",
                          {"failed", "invalid"}));
    }
    if (i == 2500) parsers.push_back(P("needs", "auth", "password for \\S+ from (?P<ip>\\S+)", ""));
  }
  parsers.push_back(P("elsewhere", "web", "from (?P<ip>\\S+)", "from"));
  auto engine = Engine::New(parsers);
  ASSERT_TRUE(engine) << engine.error().message();
  const std::vector<std::string> lines = {
      "x 17probe from 203.0.113.7",
      "2999probe from 203.0.113.8 and 0probe from 203.0.113.9",
      "Failed password for root from 203.0.113.7 port 22",
      "ab 203.0.113.1 1234probe from 203.0.113.2",
      "nothing at all",
      "",
  };
  std::vector<std::unique_ptr<RE2>> res;
  for (const config::Parser& p : parsers) res.push_back(std::make_unique<RE2>(p.pattern));
  for (const std::string& line : lines) {
    std::vector<std::string> want;
    for (size_t i = 0; i < parsers.size(); ++i) {
      if (parsers[i].category == "auth" && RE2::PartialMatch(line, *res[i])) {
        want.push_back(parsers[i].name);
      }
    }
    EXPECT_EQ(Names(engine->Match("auth", line)), want) << line;
  }
  const auto stats = engine->GetStats();
  for (const config::Parser& p : parsers) {
    ASSERT_EQ(stats.at(p.name).lines, p.category == "auth" ? 6 : 0) << p.name;
  }
}

TEST(Engine, TimesOneLineIn64) {
  auto engine = Engine::New(std::vector<config::Parser>{P("p", "auth", "(a+)+b", "a")});
  ASSERT_TRUE(engine);
  const std::string line(2000, 'a');
  std::vector<Hit> hits;
  for (int i = 0; i < 63; ++i) engine->Match("auth", line, &hits);
  EXPECT_EQ(engine->GetStats()["p"].cpu_nanos, 0);
  EXPECT_EQ(engine->GetStats()["p"].lines, 63);
  engine->Match("auth", line, &hits);
  EXPECT_GT(engine->GetStats()["p"].cpu_nanos, 0);
}

TEST(Engine, NewRefusesBadParsers) {
  struct Case {
    const char* name;
    config::Parser parser;
    const char* want;
  };
  config::Parser bad_time = P("stamp", "auth", "(?P<t>\\S+)", "x");
  bad_time.time_field = "t";
  bad_time.time_format = "nothing here";
  const Case cases[] = {
      {"expression", P("broken", "auth", "(unclosed", "x"), "parser broken: missing )"},
      {"time format", bad_time, "parser stamp: time_format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = Engine::New(std::vector<config::Parser>{P("fine", "auth", "a", "a"), c.parser});
    ASSERT_FALSE(engine);
    EXPECT_THAT(engine.error().message(), HasSubstr(c.want));
  }
}

TEST(Engine, FieldsOfAStoredLine) {
  auto engine =
      Engine::New(std::vector<config::Parser>{P("ssh", "auth", "from (?P<ip>[0-9.]+)", "from")});
  ASSERT_TRUE(engine);
  auto f = engine->FieldsOf("ssh", "Failed from 198.51.100.2");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Get("ip"), "198.51.100.2");
  EXPECT_FALSE(engine->FieldsOf("gone", "Failed from 198.51.100.2"));
  EXPECT_FALSE(engine->FieldsOf("ssh", "no longer matches"));
}

TEST(Engine, FieldsOutliveTheEngineAndTheLineBuffer) {
  std::vector<Hit> hits;
  {
    auto engine =
        Engine::New(std::vector<config::Parser>{P("ssh", "auth", "from (?P<ip>[0-9.]+)", "from")});
    ASSERT_TRUE(engine);
    std::string buffer = "Failed from 198.51.100.2";
    hits = engine->Match("auth", buffer);
    buffer.assign(buffer.size(), '#');  // the follower reuses its buffer
  }
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].parser, "ssh");
  EXPECT_EQ(hits[0].fields.Get("ip"), "198.51.100.2");
  EXPECT_EQ(hits[0].fields.Light().Get("ip"), "198.51.100.2");
  EXPECT_EQ(hits[0].fields.raw(), "Failed from 198.51.100.2");
}

// A byte that is not UTF-8 stops RE2's "." and classes; such lines are
// matched with those bytes stood in for, and the captures are the raw
// line's bytes, so neither a field nor the address can be hidden or shifted.
TEST(Engine, LinesThatAreNotUTF8StillMatchWithExactCaptures) {
  auto engine = Engine::New(std::vector<config::Parser>{
      P("fail", "auth", "^Failed password for (?P<user>.*) from (?P<ip>[0-9.]+) port \\d+$",
        "Failed"),
  });
  ASSERT_TRUE(engine) << engine.error().message();
  struct Case {
    std::string line;
    std::string user;  // empty: no hit
  };
  const Case cases[] = {
      {"Failed password for admin from 203.0.113.9 port 22", "admin"},
      {"Failed password for ad\xff\xfemin from 203.0.113.9 port 22", "ad\xff\xfemin"},
      {"Failed password for \xc3 from 203.0.113.9 port 22", "\xc3"},               // cut sequence
      {"Failed password for \xed\xa0\x80 from 203.0.113.9 port 22", "\xed\xa0\x80"},  // surrogate
      {"Failed password for caf\xc3\xa9 \xef\xbf\xbd from 203.0.113.9 port 22",
       "caf\xc3\xa9 \xef\xbf\xbd"},  // valid, U+FFFD included
      {"Failed password for x from 203.0.113.9\xff port 22", ""},  // the address must be exact
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Hit> hits = engine->Match("auth", c.line);
    if (c.user.empty()) {
      EXPECT_TRUE(hits.empty());
      continue;
    }
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].fields.Get("user"), c.user);
    EXPECT_EQ(hits[0].fields.Get("ip"), "203.0.113.9");
    EXPECT_EQ(hits[0].fields.raw(), c.line);
    // Derived again from the raw line, the captures are the same.
    const Fields light = hits[0].fields.Light();
    EXPECT_EQ(light.Get("user"), c.user);
    EXPECT_EQ(light.Get("ip"), "203.0.113.9");
    auto stored = engine->FieldsOf("fail", c.line);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Get("user"), c.user);
  }
}

// Web parsers also read the percent-decoded line, but never take their
// address from text that decoding made.
TEST(Engine, WebParsersReadTheDecodedLineWithTheRawAddress) {
  const std::string anchored = R"(^(?P<ip>\S+) GET (?P<path>/\.env) )";
  const std::string loose = R"((?P<ip>\d+\.\d+\.\d+\.\d+) GET (?P<path>/\.env))";
  auto engine = Engine::New(std::vector<config::Parser>{
      P("env", "http", anchored, "/."),
      P("loose", "http", loose, "GET"),
      P("ssh-env", "ssh", anchored, "/."),
  });
  ASSERT_TRUE(engine) << engine.error().message();
  struct Case {
    const char* category;
    std::string line;
    std::vector<std::string> want;
    std::string ip;  // of every hit
  };
  const Case cases[] = {
      {"http", "203.0.113.9 GET /.env HTTP/1.1", {"env", "loose"}, "203.0.113.9"},
      {"http", "203.0.113.9 GET /%2eenv HTTP/1.1", {"env", "loose"}, "203.0.113.9"},
      {"http", "203.0.113.9 GET /%2E%65nv HTTP/1.1", {"env", "loose"}, "203.0.113.9"},
      // A byte that is not UTF-8 later in the line changes nothing.
      {"http", "203.0.113.9 GET /%2eenv HTTP/1.1 \xff", {"env", "loose"}, "203.0.113.9"},
      // Only web parsers decode.
      {"ssh", "203.0.113.9 GET /%2eenv HTTP/1.1", {}, ""},
      // The address the loose expression would find comes from decoded text.
      {"http", "198.51.100.66 GET /x%2f203.0.113.50 GET /%2eenv HTTP/1.1", {}, ""},
      // An escape before the address: the raw line is all there is.
      {"http", "%41203.0.113.9 GET /%2eenv HTTP/1.1", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<Hit> hits = engine->Match(c.category, c.line);
    EXPECT_EQ(Names(hits), c.want);
    for (const Hit& h : hits) {
      EXPECT_EQ(h.fields.raw(), c.line);
      EXPECT_EQ(h.fields.Get("ip"), c.ip);
      EXPECT_EQ(h.fields.Get("path"), "/.env");
      // The light form and the fields derived again from the stored line
      // read the decoded text as well.
      EXPECT_EQ(h.fields.Light().Get("path"), "/.env");
      auto again = engine->FieldsOf(h.parser, c.line);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->Map(), h.fields.Map());
      EXPECT_EQ(again->raw(), c.line);
    }
    // Made in an arena, the light form holds a copy of its own, which reads
    // the same once the hit and the arena are gone.
    std::vector<Hit> in_arena;
    {
      HitArena arena;
      engine->Match(c.category, c.line, &in_arena, &arena);
    }
    ASSERT_EQ(Names(in_arena), c.want);
    for (size_t i = 0; i < in_arena.size(); ++i) {
      const Fields light = in_arena[i].fields.Light();
      in_arena[i].fields = Fields();
      EXPECT_EQ(light.raw(), c.line);
      EXPECT_EQ(light.Map(), hits[i].fields.Map());
    }
  }
}

}  // namespace
}  // namespace korvantile::parse
