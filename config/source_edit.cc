/*
 * Edits a YAML text by queuing replacements of byte ranges and applying them in one pass. The
 * public edits turn node positions into ranges and hand them to Replace, which changes no text
 * yet, so offsets keep referring to the text as parsed. Apply sorts the queue, copies the
 * untouched stretches between the edits and parses the result before returning it.
 */
#include "config/source_edit.h"

#include <algorithm>

#include "internal/yaml/reader.h"

namespace korvantile::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

size_t SourceEdit::LineStart(size_t at) const {
  if (at == 0) return 0;
  // Searching from at - 1 skips a line break at the position itself; at 0 that would wrap around,
  // hence the early return.
  size_t nl = text_.rfind('\n', at - 1);
  return nl == std::string_view::npos ? 0 : nl + 1;
}

size_t SourceEdit::PastLineEnd(size_t at) const {
  size_t nl = text_.find('\n', at);
  return nl == std::string_view::npos ? text_.size() : nl + 1;
}

size_t SourceEdit::LineEnd(size_t at) const {
  size_t nl = text_.find('\n', at);
  if (nl == std::string_view::npos) return text_.size();
  // Drops the "\r" of a CRLF ending, but without stepping back before the given position.
  return nl > at && text_[nl - 1] == '\r' ? nl - 1 : nl;
}

bool SourceEdit::FirstOnLine(size_t at) const {
  for (size_t i = LineStart(at); i < at; ++i) {
    if (!IsBlank(text_[i])) return false;
  }
  return true;
}

size_t SourceEdit::EndOf(const yaml::Node& n) const {
  size_t end = std::min(n.end_offset, text_.size());
  // Trailing blanks and line breaks are trimmed, but not past the node's start.
  while (end > n.start_offset &&
         (text_[end - 1] == '\n' || text_[end - 1] == '\r' || IsBlank(text_[end - 1]))) {
    --end;
  }
  return end;
}

void SourceEdit::RenameKey(const yaml::Entry& e, std::string_view to) {
  Replace(e.key.start_offset, e.key.end_offset, std::string(to));
}

void SourceEdit::RemoveEntry(const yaml::Node& map, size_t i) {
  const yaml::Entry& e = map.entries[i];
  const size_t end = std::max(EndOf(e.key), EndOf(e.value));
  const bool has_next = i + 1 < map.entries.size();
  if (map.style == yaml::Style::kFlow) {
    if (i > 0) {
      const yaml::Entry& prev = map.entries[i - 1];
      // Starting at the previous entry's end takes the comma along: removing b from {a: 1, b: 2}
      // leaves {a: 1}.
      Replace(std::max(EndOf(prev.key), EndOf(prev.value)), end, "");
    } else if (has_next) {
      Replace(e.key.start_offset, map.entries[i + 1].key.start_offset, "");
    } else {
      Replace(e.key.start_offset, end, "");
    }
    return;
  }
  if (!FirstOnLine(e.key.start_offset)) {
    // The first entry of a "- " item: the next entry moves up behind the dash.
    if (has_next) {
      Replace(e.key.start_offset, map.entries[i + 1].key.start_offset, "");
    } else {
      // An empty mapping keeps the item a mapping: "- a: 1" becomes "- {}", where a bare dash
      // would read as null.
      Replace(e.key.start_offset, end, "{}");
    }
    return;
  }
  Replace(LineStart(e.key.start_offset), PastLineEnd(end), "");
}

void SourceEdit::RemoveItem(const yaml::Node& seq, size_t i) {
  const yaml::Node& item = seq.items[i];
  Replace(LineStart(item.start_offset), PastLineEnd(EndOf(item)), "");
}

void SourceEdit::ReplaceValue(const yaml::Entry& e, std::string value) {
  const yaml::Node& v = e.value;
  const bool block = v.IsScalar()
                         ? v.style == yaml::Style::kLiteral || v.style == yaml::Style::kFolded
                         : v.style == yaml::Style::kBlock;
  // Only a plain empty scalar counts as absent; a quoted "" has text of its own to replace.
  const bool absent = v.IsScalar() && v.style == yaml::Style::kPlain && v.value.empty();
  if (!block && !absent) {
    Replace(v.start_offset, EndOf(v), std::move(value));
    return;
  }
  // The search starts after the key, so a colon inside the key isn't mistaken for the separator.
  size_t colon = text_.find(':', e.key.end_offset);
  if (colon == std::string_view::npos) colon = e.key.end_offset;
  const size_t line_end = LineEnd(colon);
  std::string_view rest = text_.substr(colon + 1, line_end - colon - 1);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  std::string text = " " + value;
  // With the value 5, "key: # note" becomes "key: 5  # note". Other leftovers, such as the "|" of
  // a literal, are dropped.
  if (rest.starts_with("#")) text += "  " + std::string(rest);
  Replace(colon + 1, block ? std::max(EndOf(v), line_end) : line_end, std::move(text));
}

void SourceEdit::CommentAbove(const yaml::Entry& e, std::string_view comment) {
  const size_t at = LineStart(e.key.start_offset);
  std::string line(FirstOnLine(e.key.start_offset) ? e.key.start_offset - at : 0, ' ');
  line += "# ";
  // Line breaks become spaces, since text after one would land outside the comment.
  for (char c : comment) line += c == '\n' || c == '\r' ? ' ' : c;
  line += "\n";
  Replace(at, at, std::move(line));
}

void SourceEdit::AppendEntry(const yaml::Node& map, std::string_view key, std::string_view value) {
  const std::string entry = std::string(key) + ": " + std::string(value);
  if (map.style == yaml::Style::kFlow || map.entries.empty()) {
    // Inserts just before the closing brace, so {a: 1} becomes {a: 1, b: 2}.
    const size_t close = EndOf(map) > 0 ? EndOf(map) - 1 : 0;
    Replace(close, close, (map.entries.empty() ? "" : ", ") + entry);
    return;
  }
  const yaml::Entry& last = map.entries.back();
  const size_t at = LineEnd(std::max(EndOf(last.key), EndOf(last.value)));
  // Columns count from 1, so a first key in column 3 gives two spaces and lines up with its
  // siblings.
  const size_t indent = map.entries.front().key.column > 0 ? map.entries.front().key.column - 1 : 0;
  Replace(at, at, std::string("\n").append(indent, ' ').append(entry));
}

errors::Result<std::string> SourceEdit::Apply() const {
  std::vector<Edit> edits = edits_;
  std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    // An insertion sorts before a replacement starting at the same place, so the two don't count
    // as overlapping. The stable sort keeps insertions at one place in call order.
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::string out;
  size_t pos = 0;
  for (const Edit& e : edits) {
    if (e.start < pos || e.end < e.start || e.end > text_.size())
      return errors::Fail("two rewrites of one place overlap", errors::Code::kInvalid);
    out.append(text_.substr(pos, e.start - pos));
    out += e.text;
    pos = e.end;
  }
  out.append(text_.substr(pos));
  if (auto parsed = yaml::ParseFirst(out); !parsed) {
    return errors::Fail("the rewritten text does not read back: " + parsed.error().message(),
                        errors::Code::kInvalid);
  }
  return out;
}

}  // namespace korvantile::config
