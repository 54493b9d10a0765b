#include "internal/columns/columns.h"

#include <gtest/gtest.h>

namespace korvantile::columns {
namespace {

TEST(Align, Tables) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"no tabs", "one\ntwo\n", "one\ntwo\n"},
      {"header and rows", "ADDRESS\tRULE\tHITS\n192.0.2.1\tssh\t4\n10.0.0.1\tnginx-scan\t12\n",
       "ADDRESS    RULE        HITS\n"
       "192.0.2.1  ssh         4\n"
       "10.0.0.1   nginx-scan  12\n"},
      // Widths count characters: the dash, times and ellipsis are one each.
      {"characters, not bytes", "a—b\tx\nabcd\ty\n×…\tz\n", "a—b   x\nabcd  y\n×…    z\n"},
      // The last cell is never padded, even when longer than the column.
      {"last cell unpadded", "a\tb\nlonger\n", "a  b\nlonger\n"},
      // A line without the column breaks the run: each run has its own width.
      {"runs", "a\tb\nlong-cell\tc\nbreak\nx\ty\n", "a          b\nlong-cell  c\nbreak\nx  y\n"},
      // A column of the second cell only spans the lines that have it.
      {"nested", "a\tb\tc\nlonger\tb\nx\tbbbb\tc\n", "a       b  c\nlonger  b\nx       bbbb  c\n"},
      {"empty cells", "\t\tend\nab\t\tx\n", "      end\nab    x\n"},
      {"no final newline", "a\tb\nccc\td", "a    b\nccc  d"},
      {"invalid byte counts once", "\xff\xfe\tx\nabc\ty\n", "\xff\xfe   x\nabc  y\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Align(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace korvantile::columns
