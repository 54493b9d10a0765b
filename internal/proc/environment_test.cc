/*
 * Checks WithVariable on a table of environments that each get LC_ALL=C, and CurrentEnvironment on
 * a variable the test sets in its own process.
 */
#include "internal/proc/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvantile::proc {
namespace {

TEST(WithVariableTest, ReplacesEveryEarlierEntryAndAppendsLast) {
  using Env = std::vector<std::string>;
  struct Case {
    const char* name;
    Env env;
    Env want;
  };
  const Case cases[] = {
      {"empty", {}, {"LC_ALL=C"}},
      {"absent", {"PATH=/bin", "HOME=/root"}, {"PATH=/bin", "HOME=/root", "LC_ALL=C"}},
      {"present", {"LC_ALL=de_DE.UTF-8", "PATH=/bin"}, {"PATH=/bin", "LC_ALL=C"}},
      {"twice", {"LC_ALL=a", "X=1", "LC_ALL=b"}, {"X=1", "LC_ALL=C"}},
      {"empty value", {"LC_ALL="}, {"LC_ALL=C"}},
      {"longer names stay",
       {"LC_ALLX=1", "XLC_ALL=2", "LC_ALL"},
       {"LC_ALLX=1", "XLC_ALL=2", "LC_ALL", "LC_ALL=C"}},
  };
  // Whole vectors are compared, so order counts too: "twice" loses both LC_ALL entries and must
  // give X=1 before LC_ALL=C.
  for (const auto& c : cases) {
    EXPECT_EQ(WithVariable(c.env, "LC_ALL", "C"), c.want) << c.name;
  }
}

TEST(CurrentEnvironmentTest, HoldsWhatWasSet) {
  ::setenv("KORVANTILE_PROC_TEST", "some value", 1);
  auto env = CurrentEnvironment();
  // The entry must come back whole, the space in its value included.
  EXPECT_NE(std::find(env.begin(), env.end(), "KORVANTILE_PROC_TEST=some value"), env.end());
  ::unsetenv("KORVANTILE_PROC_TEST");
}

}  // namespace
}  // namespace korvantile::proc
