// The manual pages say what the programs write: every verb and every option
// of the usage appears in tavrik(8), every key that status and stats print
// there too, and every key of the agent's heartbeat in korvantile-agent(8).
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/tavrik/state_fixture.h"
#include "cmd/tavrik/usage.h"
#include "cmd/tavrik/verbs.h"
#include "internal/regex/piece.h"
#include "internal/store/health.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tavrik {
namespace {

// The page's text with its escapes for a minus and for fonts undone.
std::string PageText(const std::string& path) {
  std::string page = testutil::TempDir::Read(path);
  RE2::GlobalReplace(&page, R"(\\-)", "-");
  RE2::GlobalReplace(&page, R"(\\f[BIRP])", "");
  return page;
}

TEST(Manual, NamesEveryVerbAndOptionOfTheUsage) {
  const std::string page = PageText(TAVRIK_MANUAL);
  ASSERT_FALSE(page.empty()) << TAVRIK_MANUAL;
  std::set<std::string> words;
  regex::Piece usage = regex::ToPiece(kUsage);
  std::string verb;
  const RE2 verb_line(R"((?m)^  ([a-z]+)\b)");
  while (RE2::FindAndConsume(&usage, verb_line, &verb)) words.insert(verb);
  usage = regex::ToPiece(kUsage);
  std::string option;
  const RE2 option_word(R"((?:^|[\s\[])(-[a-z][a-z-]*))");
  while (RE2::FindAndConsume(&usage, option_word, &option)) words.insert(option);
  EXPECT_GT(words.size(), 40u);
  for (const std::string& w : words) {
    EXPECT_TRUE(RE2::PartialMatch(page, "(?:^|[^a-z-])" + RE2::QuoteMeta(w) + "(?:[^a-z-]|$)"))
        << w << " is in the usage but not in " << TAVRIK_MANUAL;
  }
}

// The words that entries of the page name: those of each ".B" and ".BI"
// line, commas dropped.
std::set<std::string> EntryWords(const std::string& page) {
  std::set<std::string> words;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(".B ") && !line.starts_with(".BI ")) continue;
    std::istringstream in(line.substr(line.find(' ') + 1));
    for (std::string w; in >> w;) {
      if (w.ends_with(',')) w.pop_back();
      words.insert(w);
    }
  }
  return words;
}

// Keys named after a list, a report state, a parser or a rule: the page
// names the family ("feed_ list").
constexpr std::string_view kFamilies[] = {"feed_", "reports_", "rule_cpu_", "parser_cpu_", "rule_"};

// Whether the page has an entry for key, itself or its family.
bool Documented(const std::set<std::string>& entries, const std::string& key) {
  if (entries.contains(key)) return true;
  for (std::string_view f : kFamilies) {
    if (key.starts_with(f)) return entries.contains(std::string(f));
  }
  return false;
}

class ManualKeys : public StateFixture {
 protected:
  // A heartbeat in which every key that is only printed with something to
  // say has something to say.
  static store::Health Everything() {
    store::Health h;
    h.lines_read = 10;
    h.observing = false;
    h.shed = 1;
    h.unenforced = 2;
    h.unremoved = 3;
    h.withheld = 4;
    h.expired = 5;
    h.evicted = 6;
    h.table_present = false;
    h.kernel_elements = 7;
    h.record_elements = 9;
    h.kernel_audits = 11;
    h.feeds = {store::FeedStat{.name = "spamhaus", .entries = 3, .dropped = 1}};
    h.aggregates.report_owed = 1;
    h.aggregates.report_sent = 1;
    h.aggregates.report_duplicate = 1;
    h.aggregates.report_refused = 1;
    h.aggregates.by_origin = {{"ssh", 1}};
    h.aggregates_at = kNow - 5;
    h.parsers = {{"ssh-auth-fail", store::ParserCost{.lines = 1, .cpu_micros = 1}}};
    h.rules = {{"ssh", store::RuleCost{.hits = 1, .triggers = 1, .cpu_micros = 1}}};
    return h;
  }
};

// Every key status and stats print is an entry of tavrik(8), and every key
// status prints is one it knows (so that `status KEY` takes it).
TEST_F(ManualKeys, EveryStatusAndStatsKeyIsInTheManual) {
  const std::set<std::string> entries = EntryWords(PageText(TAVRIK_MANUAL));
  for (std::string_view key : StatusKeys()) {
    EXPECT_TRUE(Documented(entries, std::string(key))) << key << " is not an entry of tavrik(8)";
  }
  Ban("192.0.2.7", "ssh", -60, 3600);
  Beat(Everything(), 10);
  const std::vector<std::string> status = {"status", "bans",  "agent",  "kernel",
                                           "store",  "rules", "reports"};
  for (const std::vector<std::string>& args : {status, std::vector<std::string>{"stats"}}) {
    Ran ran = Tool(args);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::istringstream lines(ran.out);
    int keys = 0;
    for (std::string line; std::getline(lines, line); ++keys) {
      const std::string key = line.substr(0, line.find('\t'));
      EXPECT_TRUE(Documented(entries, key))
          << args[0] << " prints " << key << ", which is not an entry of tavrik(8)";
      if (args[0] == "status") {
        const auto& known = StatusKeys();
        EXPECT_TRUE(std::find(known.begin(), known.end(), key) != known.end() ||
                    key.starts_with("feed_") || key.starts_with("reports_") ||
                    key.starts_with("rule_"))
            << key << " is printed by status but not among its keys";
      }
    }
    EXPECT_GT(keys, 30) << ran.out;
  }
}

// Every key of the heartbeat the agent writes is an entry of
// korvantile-agent(8).
TEST(Manual, EveryHealthKeyIsInTheAgentsManual) {
  const std::set<std::string> entries = EntryWords(PageText(AGENT_MANUAL));
  store::Health h;
  h.kernel_elements = 1;
  h.record_elements = 1;
  h.kernel_audits = 1;
  h.expired = 1;
  h.evicted = 1;
  h.feeds = {store::FeedStat{.name = "x"}};
  h.parsers = {{"p", store::ParserCost{}}};
  h.rules = {{"r", store::RuleCost{}}};
  h.reporting = false;
  auto text = store::EncodeHealth(h);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const nlohmann::json doc = nlohmann::json::parse(*text);
  int keys = 0;
  for (const auto& [key, value] : doc.items()) {
    ++keys;
    EXPECT_TRUE(entries.contains(key)) << key << " is not an entry of korvantile-agent(8)";
  }
  EXPECT_GT(keys, 40);
}

}  // namespace
}  // namespace korvantile::tavrik
