/*
 * Takes one TempDir through writing, reading, counting and removal.
 */
#include "internal/testutil/temp_dir.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace korvantile::testutil {
namespace {

TEST(TempDir, WritesReadsAndCleansUp) {
  // Declared outside the inner scope so the path can still be checked after the destructor has
  // run.
  std::string kept;
  {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    kept = dir.path();
    dir.Write("a/b/c.txt", "hello\n");
    dir.MakeDir("empty");
    EXPECT_EQ(TempDir::Read(dir.File("a/b/c.txt")), "hello\n");
    // Entries does not descend: only "a" and "empty" count.
    EXPECT_EQ(dir.Entries(), 2);
    EXPECT_EQ(dir.Entries("empty"), 0);
    EXPECT_EQ(TempDir::Read(dir.File("missing")), "");
    EXPECT_EQ(TempDir::ModeOf(dir.File("missing")), -1);
    EXPECT_EQ(TempDir::ModeOf(dir.path()), 0700);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace korvantile::testutil
