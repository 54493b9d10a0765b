/*
 * Runs ReadWhole on files written to a fresh temporary directory for each case. One table compares
 * the lines handed to the callback, the other the error text and the number of lines that came
 * through before it.
 */
#include "internal/replay/whole_file.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/replay/gzip_testing.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::replay {
namespace {

using ::testing::HasSubstr;

TEST(ReadWholeTest, LinesOfPlainAndCompressedFiles) {
  const std::string big(200000, 'x');  // spans several reads and inflations
  struct Case {
    const char* name;
    std::string file;
    std::string content;
    std::vector<std::string> lines;
  };
  // A member's end is not a line's end, so "b" and "c" from two members join into "bc". The long
  // line outgrows the 64 KiB output buffer and has to be gathered from several pieces, yet stays
  // below kMaxLine.
  const std::vector<Case> cases = {
      {"plain, carriage returns dropped, last line without newline",
       "auth.log.1",
       "one\r\ntwo\n\nthree\r",
       {"one", "two", "", "three"}},
      {"plain, empty", "auth.log.1", "", {}},
      {"compressed", "auth.log.2.gz", Gzip("a\nb\r\nc"), {"a", "b", "c"}},
      {"two members in a row", "auth.log.3.gz", Gzip("a\nb") + Gzip("c\n"), {"a", "bc"}},
      {"a long line across reads", "auth.log.4.gz", Gzip("s\n" + big + "\ne\n"), {"s", big, "e"}},
      {"a name without .gz is read as it is", "auth.log.5", Gzip("x"), {Gzip("x")}},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    dir.Write(c.file, c.content);
    std::vector<std::string> got;
    // The line is copied because the view points into a buffer that is reused after the callback
    // returns.
    auto st = ReadWhole(dir.File(c.file), [&](std::string_view l) { got.emplace_back(l); });
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(ReadWholeTest, RefusesWhatItCannotRead) {
  const std::string whole = Gzip("first\nsecond\nthird\n");
  struct Case {
    const char* name;
    std::string file;
    std::string content;  // nothing is written when empty and the name says "missing"
    const char* error;
    size_t lines_before;  // lines handed over before the fault
  };
  // The gzip trailer is 8 bytes, so cutting 6 leaves the data whole: all three lines come out
  // before the missing end is noticed. The line of exactly kMaxLine bytes fails because its
  // newline must fit too.
  const std::vector<Case> cases = {
      {"text named .gz", "a.gz", "plain text\n", "gzip: incorrect header check", 0},
      {"empty .gz", "b.gz", "", "gzip: unexpected end of file", 0},
      {"truncated .gz", "c.gz", whole.substr(0, whole.size() - 6), "gzip: unexpected end of file",
       3},
      {"garbage after a member", "d.gz", whole + "junk", "gzip: incorrect header check", 3},
      {"a line of 1 MiB", "e.log", "ok\n" + std::string(kMaxLine, 'y') + "\n",
       "line 2 is 1 MiB or longer", 1},
      {"missing", "missing", "", "open ", 0},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    if (std::string(c.file) != "missing") dir.Write(c.file, c.content);
    size_t lines = 0;
    auto st = ReadWhole(dir.File(c.file), [&](std::string_view) { ++lines; });
    ASSERT_FALSE(st) << c.name;
    // A substring is enough, as the open error also holds the temporary path and the system's
    // reason.
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(lines, c.lines_before) << c.name;
  }
}

}  // namespace
}  // namespace korvantile::replay
