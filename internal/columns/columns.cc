#include "internal/columns/columns.h"

#include <vector>

#include "internal/text/utf8.h"

namespace korvantile::columns {
namespace {

// One line: its cells; every cell but the last was ended by a tab.
using Line = std::vector<std::string_view>;

class Aligner {
 public:
  explicit Aligner(std::vector<Line> lines) : lines_(std::move(lines)) {}

  std::string Run(bool last_has_newline) {
    last_has_newline_ = last_has_newline;
    Format(0, lines_.size());
    return std::move(out_);
  }

 private:
  // The cells of `line` that end in a tab and so belong to a column.
  static size_t Columns(const Line& line) { return line.empty() ? 0 : line.size() - 1; }

  // Lays out lines [begin, end), all of which have the columns in widths_
  // already fixed: each run of lines with a further column gets that
  // column's width, then the run is laid out in turn.
  void Format(size_t begin, size_t end) {
    const size_t column = widths_.size();
    size_t written = begin;
    for (size_t i = begin; i < end; ++i) {
      if (Columns(lines_[i]) <= column) continue;
      WriteLines(written, i);
      size_t width = 0;
      size_t run_end = i;
      for (; run_end < end && Columns(lines_[run_end]) > column; ++run_end) {
        width = std::max(width, text::RuneCount(lines_[run_end][column]) + kPadding);
      }
      widths_.push_back(width);
      Format(i, run_end);
      widths_.pop_back();
      written = run_end;
      i = run_end - 1;
    }
    WriteLines(written, end);
  }

  void WriteLines(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j];
        if (j < widths_.size() && j + 1 < line.size()) {
          out_.append(widths_[j] - text::RuneCount(line[j]), ' ');
        }
      }
      if (i + 1 < lines_.size() || last_has_newline_) out_ += '\n';
    }
  }

  std::vector<Line> lines_;
  std::vector<size_t> widths_;
  std::string out_;
  bool last_has_newline_ = false;
};

}  // namespace

std::string Align(std::string_view text) {
  if (text.empty()) return "";
  const bool last_has_newline = text.back() == '\n';
  if (last_has_newline) text.remove_suffix(1);
  std::vector<Line> lines;
  while (true) {
    const size_t nl = text.find('\n');
    std::string_view row = text.substr(0, nl);
    Line cells;
    while (true) {
      const size_t tab = row.find('\t');
      cells.push_back(row.substr(0, tab));
      if (tab == std::string_view::npos) break;
      row.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(cells));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return Aligner(std::move(lines)).Run(last_has_newline);
}

void Writer::Flush() {
  const std::string aligned = Align(pending_);
  pending_.clear();
  std::fwrite(aligned.data(), 1, aligned.size(), out_);
  std::fflush(out_);
}

}  // namespace korvantile::columns
