// Aligned columns for tables on a terminal: text whose cells are ended by a
// tab and whose lines are ended by a newline, written out with every column
// padded with blanks.
//
// Contract: within a run of consecutive lines that all have a cell in a
// given column (a cell ended by a tab), that column is as wide as its widest
// cell plus two blanks; cells are left-aligned; the last cell of a line (the
// text after its last tab) is not padded. Widths are counted in characters,
// not bytes (an invalid byte counts as one), so "×", "—" and "…" take one
// column each. A line without a tab breaks every column.
//
// Writer collects text and writes it aligned on Flush; not safe for
// concurrent use. Align is a pure function.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace korvantile::columns {

// Blanks added to the widest cell of a column.
inline constexpr size_t kPadding = 2;

// The aligned form of text. A last line without a newline is kept without
// one.
std::string Align(std::string_view text);

class Writer {
 public:
  explicit Writer(std::FILE* out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds text (cells ended by "\t", lines by "\n").
  void Write(std::string_view text) { pending_ += text; }
  // Writes everything added so far, aligned, and starts afresh.
  void Flush();

 private:
  std::FILE* out_;
  std::string pending_;
};

}  // namespace korvantile::columns
