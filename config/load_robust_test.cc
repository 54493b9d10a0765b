// Mutated configuration files: ReadMachine and Load give a value or their
// faults for every variation of every file, never a crash.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/load.h"
#include "config/machine.h"
#include "internal/testutil/mutator.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::config {
namespace {

// Fragments for the Mutator: YAML punctuation, an anchor with its alias, a tag, a comment sign,
// pieces of a regex, and values the files use, such as 5/10m or strict.
const std::vector<std::string> kTokens = {
    ": ",  "- ",    "[",    "]",      "{",  "}",  ",",       "'",    "\"",    "~", "null",
    "&a ", "*a",    "\n  ", "!!str ", "|",  "#",  "(?P<ip>", ")",    "\\",    "*", "?",
    "30d", "5/10m", "AS1",  "::",     "/0", "on", "off",     "test", "strict"};

// A valid tree with one file of every kind the loader reads.
const std::map<std::string, std::string> kTree = {
    {"c/agent.yaml",
     "state: on\nlevel: standard\nlogs:\n  - path: /var/log/auth.log\n    log: ssh\n"},
    {"c/secrets.yaml", "# no secrets\n"},
    {"c/trust.yaml", "- origin: FR\n  require: 2x\n- origin: AS3215\n  range_ban: never\n"},
    {"c/exemptions.yaml", "- ip: 203.0.113.1\n- ip: 198.51.100.7\n"},
    {"c/parsers/ssh-auth-fail.yaml",
     "parser: ssh-auth-fail\nlog: ssh\nprefilter: Failed password\n"
     "regex: 'Failed password for (?P<user>\\S+) from (?P<ip>\\S+)'\n"},
    {"c/rules/ssh/brute.yaml", "rule: ssh-brute\nparsers: ssh-auth-fail\nthreshold: 5/10m\n"},
    {"c/policies/short.yaml", "policy: short\ndurations: [10m, 1h, 30d]\n"},
    {"c/reports/brute.yaml", "report: brute\ncategories: [ssh]\nsays: brute force\n"},
    {"c/packs/web.yaml", "pack: web\n"},
};

// Every fault names a file of the tree.
void ExpectFaultsNameTheirFile(const LoadResult& got) {
  // error() may be read on a failed load alone; on a std::expected that holds a value it is
  // undefined behaviour.
  if (got) return;
  EXPECT_FALSE(got.error().empty());
  for (const Error& e : got.error().list) {
    EXPECT_FALSE(e.file.empty()) << e.Text();
    EXPECT_FALSE(e.msg.empty()) << e.Text();
  }
}

// The baseline for the tests below: kTree loads without a fault, so a fault seen after one file is
// changed comes from that change.
TEST(LoadRobust, TheTreeLoads) {
  testutil::TempDir t;
  for (const auto& [rel, content] : kTree) t.Write(rel, content);
  auto got = Load(t.File("c"), LoadOptions{t.File("p")});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
}

TEST(LoadRobust, OneMutatedFileAtATime) {
  testutil::Mutator mut(201, kTokens);
  testutil::TempDir t;
  for (const auto& [rel, content] : kTree) t.Write(rel, content);
  int loaded = 0;
  for (int round = 0; round < 60; ++round) {
    for (const auto& [rel, content] : kTree) {
      // Each mutation starts from the original text, so changes do not pile up over the 60 rounds.
      const std::string changed = mut.Mutate(content);
      SCOPED_TRACE(rel + " " + testing::PrintToString(changed));
      t.Write(rel, changed);
      auto got = Load(t.File("c"), LoadOptions{t.File("p")});
      loaded += got.has_value();
      ExpectFaultsNameTheirFile(got);
      // The original goes back before the next file's turn; without this, later loads would meet
      // several damaged files at once.
      t.Write(rel, content);
    }
  }
  // At least one of the 540 loads has to succeed, or the path that returns a Config was never
  // reached.
  EXPECT_GT(loaded, 0);
}

TEST(LoadRobust, EveryTruncationOfTheAgentFile) {
  testutil::TempDir t;
  for (const auto& [rel, content] : kTree) t.Write(rel, content);
  const std::string& agent = kTree.at("c/agent.yaml");
  // Both ends count: length 0 writes an empty file, agent.size() the whole one.
  for (size_t len = 0; len <= agent.size(); ++len) {
    SCOPED_TRACE(agent.substr(0, len));
    t.Write("c/agent.yaml", agent.substr(0, len));
    ExpectFaultsNameTheirFile(Load(t.File("c"), LoadOptions{t.File("p")}));
  }
}

TEST(LoadRobust, HostileFilesAreFaultsOfTheirFile) {
  struct Case {
    std::string name;
    std::string rel;
    std::string content;
  };
  std::string laughs = "rule: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Nine more lines, kb to kj, each listing ten aliases of the anchor before it. Anchor a holds 10
  // items, b stands for 100 and j for 10^10 if expanded in full, from a file of well under 1 KB.
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string("k") + c + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  // The NUL case passes its length, 11, because a string built from the literal alone would end at
  // the NUL and hold just "sta".
  const Case cases[] = {
      {"deep nesting", "c/rules/ssh/brute.yaml", "rule: " + std::string(4000, '[')},
      {"alias bomb", "c/policies/short.yaml", laughs},
      {"invalid UTF-8", "c/parsers/ssh-auth-fail.yaml", "parser: \xc3\x28\nlog: ssh\n"},
      {"huge numbers", "c/policies/short.yaml",
       "policy: short\ndurations: [99999999999999999999999d, 1e999s]\n"},
      {"huge threshold", "c/rules/ssh/brute.yaml",
       "rule: ssh-brute\nparsers: ssh-auth-fail\nthreshold: "
       "99999999999999999999/99999999999999999w\n"},
      {"regex bomb", "c/parsers/ssh-auth-fail.yaml",
       "parser: p\nlog: ssh\nregex: '" + std::string(2000, '(') + "'\n"},
      {"list for the tree root", "c/trust.yaml", "{origin: FR}\n"},
      {"NUL in a key", "c/agent.yaml", std::string("sta\0te: on\n", 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir t;
    for (const auto& [rel, content] : kTree) t.Write(rel, content);
    t.Write(c.rel, c.content);
    auto got = Load(t.File("c"), LoadOptions{t.File("p")});
    ASSERT_FALSE(got.has_value());
    ExpectFaultsNameTheirFile(got);
    // Faults are sorted by file, and the changed file has to come first even if its loss also
    // upsets a file that refers to it.
    EXPECT_EQ(got.error().list[0].file, t.File(c.rel)) << got.error().Text();
  }
}

TEST(ReadMachineRobust, MutatedFilesReadOrFault) {
  const std::vector<std::string> seeds = {
      "state: on\nlevel: strict\noffer_fleet: true\nenforce_fleet: false\nreporting: "
      "off\nsync_every: 5m\n"
      "fleet_batch: 500\nheard_at: \"2026-08-14T18:00:00Z\"\n",
      "# header\nstate: \"\"\nfleet_batch: 9223372036854775807\nfuture_key: [1, {a: "
      "b}]\n---\nstate: off\n",
  };
  testutil::Mutator mut(202, kTokens);
  testutil::TempDir t;
  const std::string path = t.File("machine.yaml");
  for (int i = 0; i < 2000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(testing::PrintToString(text));
    t.Write("machine.yaml", text);
    // A new Machine for each text, so nothing read earlier carries over.
    Machine m;
    errors::Status st = ReadMachine(path, &m);
    if (!st) {
      // rfind with position 0 can match at the very start alone, so this is a prefix test: the
      // message has to open with the file's path.
      EXPECT_EQ(st.error().message().rfind(path + ": ", 0), 0u) << st.error().message();
    }
  }
}

}  // namespace
}  // namespace korvantile::config
