/*
 * Checks the version text against one pattern for its whole layout, and the version's prefix.
 */
#include "internal/buildinfo/buildinfo.h"

#include <regex>

#include <gtest/gtest.h>

namespace korvantile::buildinfo {
namespace {

TEST(BuildInfo, VersionTextHasFourAlignedLines) {
  std::string text = VersionText("korvantile-agent");
  std::regex layout(
      "korvantile-agent \\S+\n"
      "  commit  \\S+\n"
      "  built   \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n"
      "  with    .+ [a-z0-9_]+/[a-z0-9_]+\n");
  // regex_match must cover the whole text, so an extra line or a missing last newline fails.
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_TRUE(Version().starts_with("0.1.0~dev")) << Version();
}

}  // namespace
}  // namespace korvantile::buildinfo
