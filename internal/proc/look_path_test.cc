/*
 * Runs LookPath with two directories that both hold an executable prog: cwd, made the working
 * directory, and abs, which one case names on PATH by its full path. Each case sets PATH for the
 * whole process, then checks the path returned or the kNotFound text.
 */
#include "internal/proc/look_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/testutil/temp_dir.h"

namespace korvantile::proc {
namespace {

// Only absolute entries of PATH are searched: a program lying in the
// working directory is never found through an empty or relative entry.
TEST(LookPathTest, SearchesOnlyAbsoluteEntries) {
  testutil::TempDir dir;
  // Without the execute bit access(X_OK) would refuse both files, and the not-found cases would
  // pass for the wrong reason.
  for (const char* rel : {"cwd/prog", "abs/prog"}) {
    dir.Write(rel, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(dir.File(rel).c_str(), 0755), 0);
  }
  const std::string abs = dir.File("abs");
  const auto was = std::filesystem::current_path();
  std::filesystem::current_path(dir.File("cwd"));
  const char* saved = std::getenv("PATH");
  // Copied because the setenv calls below may invalidate the pointer getenv gave.
  const std::string old_path = saved != nullptr ? saved : "";
  struct Case {
    const char* name;
    std::string path;
    std::string program;
    std::string want;  // "" not found
  };
  // "../cwd" does lead to prog from the working directory, so only the rule against relative
  // entries keeps it unfound.
  const Case cases[] = {
      {"empty entry", ":/nonexistent", "prog", ""},
      {"dot entry", ".:/nonexistent", "prog", ""},
      {"relative entry", "../cwd", "prog", ""},
      {"absolute entry after an empty one", "::" + abs, "prog", abs + "/prog"},
      {"a name with a slash as it is", "", "./prog", "./prog"},
  };
  for (const Case& c : cases) {
    ::setenv("PATH", c.path.c_str(), 1);
    auto found = LookPath(c.program);
    if (c.want.empty()) {
      ASSERT_FALSE(found.has_value()) << c.name << ": " << *found;
      EXPECT_EQ(found.error().message(), c.program + ": not found on PATH") << c.name;
      EXPECT_TRUE(found.error().Is(errors::Code::kNotFound)) << c.name;
    } else {
      ASSERT_TRUE(found.has_value()) << c.name;
      EXPECT_EQ(*found, c.want) << c.name;
    }
  }
  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(was);
}

}  // namespace
}  // namespace korvantile::proc
