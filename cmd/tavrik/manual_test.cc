// The manual page and the usage text say the same: every verb and every
// option of the usage appears in tavrik(8).
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>
#include <string>

#include "cmd/tavrik/usage.h"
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
  re2::StringPiece usage(kUsage.data(), kUsage.size());
  std::string verb;
  const RE2 verb_line(R"((?m)^  ([a-z]+)\b)");
  while (RE2::FindAndConsume(&usage, verb_line, &verb)) words.insert(verb);
  usage = re2::StringPiece(kUsage.data(), kUsage.size());
  std::string option;
  const RE2 option_word(R"((?:^|[\s\[])(-[a-z][a-z-]*))");
  while (RE2::FindAndConsume(&usage, option_word, &option)) words.insert(option);
  EXPECT_GT(words.size(), 40u);
  for (const std::string& w : words) {
    EXPECT_TRUE(RE2::PartialMatch(page, "(?:^|[^a-z-])" + RE2::QuoteMeta(w) + "(?:[^a-z-]|$)"))
        << w << " is in the usage but not in " << TAVRIK_MANUAL;
  }
}

}  // namespace
}  // namespace korvantile::tavrik
