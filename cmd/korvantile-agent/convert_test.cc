// The conversion of an old tree as the operator runs it: the built agent
// over temporary trees, every line on standard error, and its status.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/testutil/program.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agentmain {
namespace {

// Each case builds its old tree in a fresh temporary directory, converts it with the built agent,
// and checks the exit status, the lines on standard error and that standard output stays empty.
// Status 0 needs a result that also loads: the second case writes its file and still exits with 1,
// because its rule names a parser the tree does not have.
TEST(AgentConvertTest, OutcomesAndTheirLines) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> old;  // files of the old tree
    bool into_itself;                                      // the destination is the source
    int status;
    std::string err;  // {OLD} and {NEW} stand for the two directories
  };
  const Case cases[] = {
      {"converts and loads",
       {{"parsers/p.yaml",
         "parser: p\ncategory: ssh\nprefilter: from\npattern: 'from (?P<ip>\\S+)'\nports: [22]\n"},
        {"rules/r.yaml", "rule: r\nmatch: p\nthreshold: 5\nwindow: 10m\n"}},
       false,
       0,
       "note: ports dropped from 1 parsers — they belong to the machine's log inputs now "
       "(agent.yaml, logs: [{path, log, ports}]); by log: ssh [22]\n"
       "2 files written under {NEW}\n"
       "converted tree loads: move it into place when ready (mv {OLD} {OLD}.old && mv {NEW} "
       "{OLD}), then -t\n"},
      {"converts, but does not load",
       {{"rules/r.yaml", "rule: r\nmatch: nowhere\nthreshold: 5\nwindow: 10m\n"}},
       false,
       1,
       "1 files written under {NEW}\n"
       "korvantile-agent: the converted tree does not load yet — read and fix:\n"
       "{NEW}/rules/r.yaml:2: rule \"r\": an entry of parsers names unknown parser "
       "\"nowhere\"\n"},
      {"a file that cannot be converted",
       {{"rules/bad.yaml", "rule: [x\n"}},
       false,
       1,
       "0 files written under {NEW}\nkorvantile-agent: convert: {OLD}/rules/bad.yaml: "},
      {"into itself",
       {{"rules/r.yaml", "rule: r\n"}},
       true,
       1,
       "korvantile-agent: convert: convert writes a new tree: give another destination\n"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    for (const auto& [rel, text] : c.old) dir.Write("old/" + rel, text);
    const std::string old_dir = dir.File("old");
    // Naming the source as the destination provokes the refusal; the other cases get a sibling
    // directory that does not exist until the agent writes it.
    const std::string new_dir = c.into_itself ? old_dir : dir.File("new");
    const auto ran = testutil::RunProgram(AGENT_BINARY, {"-config", old_dir, "-convert", new_dir});
    std::string want = c.err;
    for (const auto& [from, to] :
         {std::pair{std::string("{OLD}"), old_dir}, std::pair{std::string("{NEW}"), new_dir}}) {
      // The search starts over after each replacement, so repeated placeholders are all filled:
      // the first case holds {OLD} three times and {NEW} twice. The loop ends because neither
      // directory's path contains the placeholder it replaces.
      for (size_t at; (at = want.find(from)) != std::string::npos;)
        want.replace(at, from.size(), to);
    }
    EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.err;
    EXPECT_EQ(ran.out, "") << c.name;
    // Only the beginning is compared, since the case of the malformed file stops after the path
    // and leaves the reason behind it open.
    EXPECT_TRUE(ran.err.starts_with(want)) << c.name << "\nwant: " << want << "\ngot:  " << ran.err;
  }
}

}  // namespace
}  // namespace korvantile::agentmain
