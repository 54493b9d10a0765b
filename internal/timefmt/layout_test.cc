/*
 * Checks how a layout text is cut into chunks, what the queries answer for it and that a copy
 * stands on its own. The splitting test goes through a helper that prints the chunks back as one
 * string with the elements bracketed, so a wrong boundary or a wrong literal shows up in the
 * comparison. The bracketed form tells elements from literals but not which element was chosen.
 */
#include "internal/timefmt/layout.h"

#include <gtest/gtest.h>

namespace korvantile::timefmt {
namespace {

// The layout with each element in angle brackets, literals as written.
std::string Split(std::string_view text) {
  // The chunk views below point into this local, so their text is copied into out before it goes
  // away.
  const Layout layout = Layout::Compile(text);
  std::string out;
  for (const LayoutChunk& chunk : layout.chunks()) {
    const std::string_view t = layout.ChunkText(chunk);
    out += chunk.element == Element::kLiteral ? std::string(t) : "<" + std::string(t) + ">";
  }
  return out;
}

TEST(Layout, SplitsLongestElementFirst) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // The rows without separators, such as "20060102150405" and "151", depend on the match order
  // alone, since nothing else marks where an element ends.
  const Case cases[] = {
      {"02/Jan/2006:15:04:05 -0700", "<02>/<Jan>/<2006>:<15>:<04>:<05> <-0700>"},
      {"Jan _2 15:04:05", "<Jan> <_2> <15>:<04>:<05>"},
      {"2006-01-02T15:04:05Z07:00", "<2006>-<01>-<02>T<15>:<04>:<05><Z07:00>"},
      {"January Jan", "<January> <Jan>"},
      {"Monday Mon MST", "<Monday> <Mon> <MST>"},
      // "Jan" and "Mon" before a lower-case letter are words, not elements.
      {"Janet Monet Month", "Janet Monet Month"},
      {"JanX", "<Jan>X"},
      {"2006 06 2", "<2006> <06> <2>"},
      {"20060102150405", "<2006><01><02><15><04><05>"},
      {"151", "<15><1>"},
      {"1 5 3 4", "<1> <5> <3> <4>"},
      {"002 __2 _2", "<002> <__2> <_2>"},
      {"_2006", "_<2006>"},
      {"03:04 PM pm", "<03>:<04> <PM> <pm>"},
      {"-070000 -07:00:00 -0700 -07:00 -07", "<-070000> <-07:00:00> <-0700> <-07:00> <-07>"},
      {"Z070000 Z07:00:00 Z0700 Z07:00 Z07", "<Z070000> <Z07:00:00> <Z0700> <Z07:00> <Z07>"},
      // Fractions follow a numeric element, with 1 to 9 digits of one kind.
      {"05.000 05,999999999", "<05><.000> <05><,999999999>"},
      {".000", ".000"},
      {"05 .000", "<05> .000"},
      {"05.0001", "<05>.00<01>"},  // not a fraction: a digit follows the run
      {"05.0000000000", "<05>.0000000000"},
      {"hello", "hello"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.want) << c.text;
}

TEST(Layout, QueriesComeFromTheElements) {
  struct Case {
    std::string_view text;
    bool elements, year, date, zone;
  };
  // The flags are independent: "06" is a year and so a date as well, while "Mon 15:04 MST" has a
  // zone but no date. The last three rows contain no elements, so each query must say no.
  const Case cases[] = {
      {"02/Jan/2006:15:04:05 -0700", true, true, true, true},
      {"Jan _2 15:04:05", true, false, true, false},
      {"Jan 2", true, false, true, false},
      {"15:04:05", true, false, false, false},
      {"002 15:04", true, false, true, false},
      {"Mon 15:04 MST", true, false, false, true},
      {"06", true, true, true, false},
      {"hello", false, false, false, false},
      {"Janet", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    const Layout layout = Layout::Compile(c.text);
    EXPECT_EQ(layout.HasElements(), c.elements) << c.text;
    EXPECT_EQ(layout.HasYear(), c.year) << c.text;
    EXPECT_EQ(layout.HasDate(), c.date) << c.text;
    EXPECT_EQ(layout.HasZone(), c.zone) << c.text;
    // Compiling must leave the text unchanged, even when it is empty.
    EXPECT_EQ(layout.text(), c.text);
  }
}

// The original is destroyed at the end of the inner block, so a copy whose chunks still referred
// to its text would read freed memory.
TEST(Layout, CopiesKeepTheirChunks) {
  Layout copy;
  {
    const Layout original = Layout::Compile("Jan _2 15:04:05");
    copy = original;
  }
  // Five elements and the four literals between them: "Jan", " ", "_2", " ", "15", ":", "04", ":",
  // "05". The assertion stops the test before index 2 is read from a shorter list.
  ASSERT_EQ(copy.chunks().size(), 9u);
  EXPECT_EQ(copy.ChunkText(copy.chunks()[2]), "_2");
}

}  // namespace
}  // namespace korvantile::timefmt
