#include "internal/yaml/reader.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/text/quote.h"

namespace korvantile::yaml {
namespace {

// libyaml resolves the "!!" handle to this prefix; it is shortened back so
// that tags read as they were written.
constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

errors::Error Invalid(int line, std::string_view msg) {
  return errors::Error("line " + std::to_string(line) + ": " + std::string(msg),
                       errors::Code::kInvalid);
}

// Line breaks as libyaml counts lines: \r\n, \r, \n, U+0085, U+2028, U+2029.
bool EndsWithBreak(std::string_view s) {
  return s.ends_with('\n') || s.ends_with('\r') || s.ends_with("\xC2\x85") ||
         s.ends_with("\xE2\x80\xA8") || s.ends_with("\xE2\x80\xA9");
}

// Whether the character at a mark (0-based line, column in characters) is
// a tab.
bool IsTabAt(std::string_view src, std::size_t line, std::size_t column) {
  std::size_t at = 0;
  for (; line > 0 && at < src.size(); ++at) line -= src[at] == '\n';
  for (; column > 0 && at < src.size(); --column) {
    // Over one whole character: continuation bytes are 10xxxxxx.
    ++at;
    while (at < src.size() && (static_cast<unsigned char>(src[at]) & 0xC0) == 0x80) ++at;
  }
  return at < src.size() && src[at] == '\t';
}

bool StartsWithBlankOrBreak(std::string_view s) {
  return s.starts_with(' ') || s.starts_with('\t') || s.starts_with('\r') || s.starts_with('\n') ||
         s.starts_with("\xC2\x85") || s.starts_with("\xE2\x80\xA8") ||
         s.starts_with("\xE2\x80\xA9");
}

// How many items a block sequence whose first "-" stands at byte `at`,
// column `column` (in characters) begins with, by a look at the lines that
// follow: each line indented by exactly `column` blanks that starts with
// "-" and a blank or the line's end is one more. The look stops at the
// first other line (a blank or comment line too), so a list of one-line
// items is counted whole and a list of larger items by its first item
// alone; lists begun on one line stop at the next line but for the one of
// its column, so the looks of a whole document cost about one pass over
// it. Only a first guess, to size the list once: what the parser then
// reads decides.
std::size_t LeadingItems(std::string_view src, std::size_t at, std::size_t column) {
  auto item_at = [&](std::size_t p) {
    return p < src.size() && src[p] == '-' &&
           (p + 1 == src.size() || src[p + 1] == ' ' || src[p + 1] == '\n' ||
            src[p + 1] == '\r');
  };
  if (!item_at(at)) return 0;
  std::size_t n = 1;
  for (std::size_t eol = src.find('\n', at); eol != std::string_view::npos;
       eol = src.find('\n', eol + 1)) {
    const std::size_t p = eol + 1;
    const std::size_t first = src.find_first_not_of(' ', p);
    if (first == std::string_view::npos || first - p != column || !item_at(first)) break;
    ++n;
  }
  return n;
}

// Lists longer than this many items of plain text, one a line, have their
// inner items read here instead of by libyaml, which spends some 5,000
// instructions on each (its scanner, token strings grown by doubling and
// events); a list that long is data, such as a rule's except_paths. Shorter
// lists, most of any file, go through libyaml as they always did.
constexpr std::size_t kSetAsideRun = 256;

// Bytes that cannot begin a plain scalar, or begin one that reads as more
// than its text, blanks included.
constexpr std::string_view kNotFirst = "-?:,[]{}#&*!|>'\"%@` ";

// The text of a line (without its line break) that is one item of plain
// text in a block list, with the column of its "-"; empty when the line is
// anything else. The text is printable ASCII that YAML reads as itself: no
// indicator first, no blank last, no ": " or " #" within, nothing that may
// end or continue it, so a list of such lines reads item by item as written.
std::string_view PlainItem(std::string_view line, std::size_t* dash) {
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string_view::npos || line.size() < i + 3 || line[i] != '-' || line[i + 1] != ' ')
    return {};
  const std::string_view text = line.substr(i + 2);
  if (kNotFirst.find(text.front()) != std::string_view::npos || text.back() == ' ' ||
      text.back() == ':')
    return {};
  // Most texts hold no byte to look at (outside printable ASCII, or a blank
  // or ":" that may begin " #" or ": "): one pass without branches says so.
  unsigned char look = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    look |= static_cast<unsigned char>((c <= 0x20) | (c >= 0x7F) | (c == ':'));
  }
  for (std::size_t k = 0; look != 0 && k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c > 0x7E) return {};
    if ((c == ' ' || c == ':') && k + 1 < text.size() && text[k + 1] == (c == ' ' ? '#' : ' '))
      return {};
  }
  *dash = i;
  return text;
}

std::string TagText(const yaml_char_t* tag) {
  if (tag == nullptr) return "";
  std::string_view t(reinterpret_cast<const char*>(tag));
  if (t.starts_with(kStandardTagPrefix))
    return "!!" + std::string(t.substr(kStandardTagPrefix.size()));
  return std::string(t);
}

std::string AnchorText(const yaml_char_t* anchor) {
  return anchor == nullptr ? "" : std::string(reinterpret_cast<const char*>(anchor));
}

// Frees a libyaml event when it goes out of scope.
struct EventGuard {
  yaml_event_t event;
  ~EventGuard() { yaml_event_delete(&event); }
};

// A collection being built, with what is needed to finish it.
struct Frame {
  Node node;
  std::string anchor;
  int nodes = 1;          // nodes in this subtree so far, itself included
  std::size_t bytes = 0;  // scalar text in this subtree so far
  bool has_key = false;
  Node key;
  std::unordered_map<std::string, int> key_lines;  // scalar keys seen -> line
};

// Lines of a long list taken out of the text libyaml reads (see
// kSetAsideRun): every item line of a run but its first and last, which
// libyaml still reads, so that it sees the list, its place and its end.
// When the first item's scalar comes, the lines are read here as the items
// that follow it.
struct SetAside {
  std::size_t at = 0;      // in the text libyaml reads: where the lines were
  std::size_t item = 0;    // there: the first item's text
  std::size_t from = 0;    // in the source: the lines' first byte
  std::size_t bytes = 0;   // their bytes, line breaks included
  std::size_t shift = 0;   // bytes taken out up to and with these lines
  int lines = 0;           // lines taken out up to and with these
  std::size_t dash = 0;    // the items' "-" column
};

// An anchored node, kept for its aliases while the copies fit the bound.
struct Anchored {
  Node node;
  int nodes = 0;
  std::size_t bytes = 0;
  bool kept = false;  // false: too large to keep, so no alias may expand it
};

}  // namespace

struct Reader::Impl {
  Impl(std::string_view source, int node_bound, bool set_aside)
      : orig(source), src(source), max_nodes(node_bound) {
    // libyaml sees the mark as a character of the first line when the
    // encoding is given, which shifts that line's indentation; it is cut off
    // here and its bytes added back to every offset.
    if (orig.starts_with(kByteOrderMark)) {
      orig.remove_prefix(kByteOrderMark.size());
      base = kByteOrderMark.size();
    }
    src = orig;
    if (set_aside) SetAsideLongLists();
    ascii_prefix = static_cast<std::size_t>(
        std::find_if(src.begin(), src.end(), [](char c) { return (c & 0x80) != 0; }) - src.begin());
    yaml_parser_initialize(&parser);
    yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(src.data()),
                                 src.size());
  }
  ~Impl() { yaml_parser_delete(&parser); }

  errors::Result<std::optional<Node>> Next();
  errors::Result<Node> ReadDocument();
  void SetAsideLongLists();
  std::size_t Shift(std::size_t at, int* lines) const;
  int Line(const yaml_mark_t& mark);
  bool StartsSetAside(const yaml_event_t& ev, const Node& scalar,
                      const std::vector<Frame>& stack);
  errors::Status TakeSetAside(const yaml_event_t& ev, int line, std::vector<Frame>& stack);
  bool NextEvent(yaml_event_t* event);
  errors::Error ParserError() const;
  std::size_t ByteOffset(std::size_t char_index);
  void Place(Node& node, const yaml_mark_t& start, const yaml_mark_t& end);
  int LastLineColumns();
  errors::Status CountNodes(int n, const yaml_mark_t& mark);
  void PlaceEmpty(Node& node, const yaml_mark_t& mark, const std::vector<Frame>& stack);
  errors::Status Add(std::vector<Frame>& stack, Node node, int nodes, std::size_t bytes,
                     std::optional<Node>& root);
  errors::Status Alias(const yaml_event_t& ev, std::vector<Frame>& stack,
                       std::optional<Node>& root);
  void Anchor(const std::string& name, const Node& node, int nodes, std::size_t bytes);
  void FinishCollection(Node& node) const;

  std::string_view orig;  // the text after a byte-order mark; offsets refer to it
  std::size_t base = 0;   // bytes cut off before orig
  // What libyaml reads: orig, or orig without the lines set aside, then
  // held in `reduced`.
  std::string_view src;
  std::string reduced;
  std::vector<SetAside> set_aside;  // in text order
  std::size_t next_aside = 0;       // the first not yet read
  yaml_parser_t parser;
  bool ended = false;
  std::optional<errors::Error> failure;
  int document_line = 0;
  yaml_mark_t last_end{};      // end of the previous event, to place empty values
  bool last_was_node = false;  // that event completed a node
  std::unordered_map<std::string, Anchored> anchors;  // of the current document
  // Nodes and scalar bytes copied in this document, bounded by
  // kMaxAliasNodes and kMaxAliasBytes: to keep anchored nodes (nested anchors
  // would otherwise copy a tree once per level), and to expand aliases.
  int kept = 0;
  int expanded = 0;
  std::size_t kept_bytes = 0;
  std::size_t expanded_bytes = 0;
  // libyaml counts marks in characters; these map them to byte offsets:
  // at once within the text's leading ASCII bytes (most texts are ASCII
  // throughout), else by walking from the last position asked for past
  // those.
  std::size_t ascii_prefix = 0;
  std::size_t cursor_char = 0;
  std::size_t cursor_byte = 0;
  std::optional<int> last_line_columns;  // characters of the text's last line
  int max_nodes = kMaxNodes;
  int doc_nodes = 0;  // in the current document, aliases' copies included
};

std::size_t Reader::Impl::ByteOffset(std::size_t char_index) {
  // Within the text's first ASCII bytes a character is a byte.
  if (char_index <= ascii_prefix) return char_index;
  if (cursor_char < ascii_prefix) cursor_char = cursor_byte = ascii_prefix;
  // Backwards over whole characters: a lead byte is never 10xxxxxx.
  while (cursor_char > char_index && cursor_byte > 0) {
    --cursor_byte;
    while (cursor_byte > 0 && (static_cast<unsigned char>(src[cursor_byte]) & 0xC0) == 0x80)
      --cursor_byte;
    --cursor_char;
  }
  while (cursor_char < char_index && cursor_byte < src.size()) {
    auto lead = static_cast<unsigned char>(src[cursor_byte]);
    std::size_t width = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    cursor_byte = std::min(src.size(), cursor_byte + width);
    ++cursor_char;
  }
  return cursor_byte;
}

void Reader::Impl::SetAsideLongLists() {
  // The runs first: every item line of a run but its first and last.
  std::size_t run_start = 0, run_second = 0, run_last = 0, run_dash = 0, run_items = 0;
  std::size_t bytes = 0;
  int lines = 0;
  auto close_run = [&] {
    if (run_items > kSetAsideRun) {
      SetAside a;
      a.item = run_start + run_dash + 2;  // in orig until the text is made below
      a.from = run_second;
      a.bytes = run_last - run_second;
      a.dash = run_dash;
      bytes += a.bytes;
      lines += static_cast<int>(run_items - 2);
      a.shift = bytes;
      a.lines = lines;
      set_aside.push_back(a);
    }
    run_items = 0;
  };
  for (std::size_t at = 0; at < orig.size();) {
    const std::size_t eol = orig.find('\n', at);
    if (eol == std::string_view::npos) break;
    std::size_t dash = 0;
    const bool item = !PlainItem(orig.substr(at, eol - at), &dash).empty();
    if (!item || (run_items > 0 && dash != run_dash)) close_run();
    if (item) {
      if (run_items == 0) {
        run_start = at;
        run_dash = dash;
      }
      if (run_items == 1) run_second = at;
      run_last = at;
      ++run_items;
    }
    at = eol + 1;
  }
  close_run();
  if (set_aside.empty()) return;
  // Then the text without them, and where each run now stands in it.
  reduced.reserve(orig.size() - bytes);
  std::size_t kept_from = 0;
  for (SetAside& a : set_aside) {
    const std::size_t before = a.shift - a.bytes;  // set aside ahead of this run
    reduced.append(orig.substr(kept_from, a.from - kept_from));
    a.at = a.from - before;
    a.item -= before;
    kept_from = a.from + a.bytes;
  }
  reduced.append(orig.substr(kept_from));
  src = reduced;
}

std::size_t Reader::Impl::Shift(std::size_t at, int* lines) const {
  // The last run set aside at or before `at` in the text libyaml reads.
  auto after = std::upper_bound(set_aside.begin(), set_aside.end(), at,
                                [](std::size_t a, const SetAside& s) { return a < s.at; });
  if (after == set_aside.begin()) {
    *lines = 0;
    return 0;
  }
  --after;
  *lines = after->lines;
  return after->shift;
}

int Reader::Impl::Line(const yaml_mark_t& mark) {
  int lines = 0;
  if (!set_aside.empty()) Shift(ByteOffset(mark.index), &lines);
  return static_cast<int>(mark.line) + 1 + lines;
}

void Reader::Impl::Place(Node& node, const yaml_mark_t& start, const yaml_mark_t& end) {
  const std::size_t from = ByteOffset(start.index);
  const std::size_t to = ByteOffset(end.index);
  int lines = 0;
  std::size_t shift_from = 0, shift_to = 0;
  if (!set_aside.empty()) {
    int ignored = 0;
    shift_from = Shift(from, &lines);
    shift_to = Shift(to, &ignored);
  }
  node.line = static_cast<int>(start.line) + 1 + lines;
  node.column = static_cast<int>(start.column) + 1;
  node.start_offset = base + from + shift_from;
  node.end_offset = base + to + shift_to;
  // At the end of a text whose last line has no line break, libyaml counts
  // one more line that is not there; the place is the end of the last line.
  if (node.start_offset - base == orig.size() && start.column == 0 && !orig.empty() &&
      !EndsWithBreak(orig)) {
    node.line -= 1;
    node.column = LastLineColumns() + 1;
  }
}

int Reader::Impl::LastLineColumns() {
  if (!last_line_columns) {
    int n = 0;
    for (std::size_t i = orig.size(); i > 0 && !EndsWithBreak(orig.substr(0, i)); --i)
      n += (static_cast<unsigned char>(orig[i - 1]) & 0xC0) != 0x80;
    last_line_columns = n;
  }
  return *last_line_columns;
}

// An empty node stands right after the indicator that introduced it. libyaml
// marks it there after a block ":", "-" or "?", and at a document's or
// key's end when nothing follows; but a flow value (`{a: , b}`) or a key
// without a value (`{a, b}`, `? a` then `? b`) it marks at the next token,
// which may lie lines further down. Such a value is placed right after the
// ":" that follows its key past blanks and comments, or else at the key's end.
// Outside flow collections a ":" is that indicator only before a blank, a
// line break or the end ("? a\n:x: 1" holds the key ":x", not a value).
void Reader::Impl::PlaceEmpty(Node& node, const yaml_mark_t& mark,
                              const std::vector<Frame>& stack) {
  if (stack.empty()) {  // a document's root: right after its "---"
    Place(node, last_end, last_end);
    return;
  }
  Place(node, mark, mark);
  std::size_t at = node.start_offset - base;
  bool after_indicator = at > 0 && (orig[at - 1] == ':' || orig[at - 1] == '-' || orig[at - 1] == '?');
  const Frame& top = stack.back();
  if (after_indicator || top.node.kind != Kind::kMapping || !top.has_key || !last_was_node) return;
  Place(node, last_end, last_end);
  std::size_t p = node.start_offset - base;
  int line = node.line;
  int column = node.column;
  while (p < orig.size()) {
    char ch = orig[p];
    if (ch == '#') {
      while (p < orig.size() && orig[p] != '\n' && orig[p] != '\r') ++p;
      continue;
    }
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') break;
    ++p;
    bool crlf = ch == '\r' && p < orig.size() && orig[p] == '\n';
    column = ch == '\n' || (ch == '\r' && !crlf) ? 1 : column + 1;
    line += ch == '\n' || (ch == '\r' && !crlf);
  }
  if (p < orig.size() && orig[p] == ':' &&
      (top.node.style == Style::kFlow || p + 1 == orig.size() ||
       StartsWithBlankOrBreak(orig.substr(p + 1)))) {
    node.line = line;
    node.column = column + 1;
    node.start_offset = node.end_offset = base + p + 1;
  }
}

errors::Error Reader::Impl::ParserError() const {
  std::string problem = parser.problem != nullptr ? parser.problem : "cannot parse";
  if (parser.error == YAML_READER_ERROR) {
    // Reader errors carry a byte offset instead of a mark.
    std::size_t end = std::min(parser.problem_offset, src.size());
    int line = 1;
    for (std::size_t i = 0; i < end; ++i) line += src[i] == '\n';
    return Invalid(line, problem);
  }
  if (parser.error == YAML_MEMORY_ERROR)
    return Invalid(static_cast<int>(parser.mark.line) + 1, "out of memory");
  // libyaml names a tab only where it breaks a block's indentation; a tab
  // anywhere else that cannot start a token is named all the same.
  if (problem == "found character that cannot start any token" &&
      IsTabAt(src, parser.problem_mark.line, parser.problem_mark.column)) {
    problem = "found a tab character that cannot start any token — indent and separate with blanks";
  }
  return Invalid(static_cast<int>(parser.problem_mark.line) + 1, problem);
}

bool Reader::Impl::NextEvent(yaml_event_t* event) {
  if (yaml_parser_parse(&parser, event) == 0) {
    failure = ParserError();
    return false;
  }
  // An event past lines set aside that no item took: they did not stand in
  // a list as the look at the text guessed (in a quoted or literal text, a
  // flow list). The Reader then reads the text again as it stands.
  if (next_aside < set_aside.size() &&
      ByteOffset(event->start_mark.index) >= set_aside[next_aside].at) {
    failure = Invalid(Line(event->start_mark), "lines set aside were not read");
    return false;
  }
  return true;
}

// Whether a scalar that begins where a run's first item was seen is that
// item: plain text alone on its line in a block list, as the look at the
// text took it.
bool Reader::Impl::StartsSetAside(const yaml_event_t& ev, const Node& scalar,
                                  const std::vector<Frame>& stack) {
  return scalar.style == Style::kPlain && scalar.tag.empty() &&
         ev.data.scalar.anchor == nullptr && !stack.empty() &&
         stack.back().node.kind == Kind::kSequence && stack.back().node.style == Style::kBlock &&
         ByteOffset(ev.end_mark.index) + 1 == set_aside[next_aside].at;
}

// After that item (on `line`): the lines set aside as the items that follow
// it, placed where they stand in the source.
errors::Status Reader::Impl::TakeSetAside(const yaml_event_t& ev, int line,
                                          std::vector<Frame>& stack) {
  const SetAside& a = set_aside[next_aside];
  Frame& top = stack.back();
  const int count = a.lines - (next_aside > 0 ? set_aside[next_aside - 1].lines : 0);
  if (auto st = CountNodes(count, ev.end_mark); !st) return st;
  top.node.items.reserve(top.node.items.size() + static_cast<std::size_t>(count));
  for (std::size_t at = a.from; at < a.from + a.bytes;) {
    const std::size_t eol = orig.find('\n', at);
    Node& n = top.node.items.emplace_back();
    n.value.assign(orig.substr(at + a.dash + 2, eol - at - a.dash - 2));
    n.line = ++line;
    n.column = static_cast<int>(a.dash) + 3;
    n.start_offset = base + at + a.dash + 2;
    n.end_offset = base + eol;
    top.nodes += 1;
    top.bytes += n.value.size();
    at = eol + 1;
  }
  ++next_aside;
  return {};
}

void Reader::Impl::FinishCollection(Node& node) const {
  // A block collection, and a flow pair written without braces ("[a: 1]"),
  // ends with its last child; libyaml's end mark lies at the next token, past
  // blanks and comments in between.
  bool braced = node.start_offset - base < orig.size() && orig[node.start_offset - base] == '{';
  if (node.style == Style::kFlow && (node.kind == Kind::kSequence || braced)) return;
  if (node.kind == Kind::kSequence && !node.items.empty())
    node.end_offset = node.items.back().end_offset;
  if (node.kind == Kind::kMapping && !node.entries.empty()) {
    node.end_offset = node.entries.back().value.end_offset;
  }
}

errors::Status Reader::Impl::CountNodes(int n, const yaml_mark_t& mark) {
  doc_nodes += n;
  if (doc_nodes <= max_nodes) return {};
  return errors::Fail(Invalid(static_cast<int>(mark.line) + 1,
                              "more than " + std::to_string(max_nodes) + " nodes in one document"));
}

errors::Status Reader::Impl::Add(std::vector<Frame>& stack, Node node, int nodes, std::size_t bytes,
                                 std::optional<Node>& root) {
  if (stack.empty()) {
    root = std::move(node);
    return {};
  }
  Frame& top = stack.back();
  top.nodes += nodes;
  top.bytes += bytes;
  if (top.node.kind == Kind::kSequence) {
    top.node.items.push_back(std::move(node));
    return {};
  }
  if (top.has_key) {
    top.node.entries.push_back(Entry{std::move(top.key), std::move(node)});
    top.has_key = false;
    return {};
  }
  if (node.kind == Kind::kScalar) {
    auto [it, fresh] = top.key_lines.emplace(node.value, node.line);
    if (!fresh) {
      return errors::Fail(Invalid(node.line, "mapping key " + text::Quote(node.value) +
                                                 " already defined at line " +
                                                 std::to_string(it->second)));
    }
  }
  top.key = std::move(node);
  top.has_key = true;
  return {};
}

void Reader::Impl::Anchor(const std::string& name, const Node& node, int nodes, std::size_t bytes) {
  if (name.empty()) return;
  if (kept + nodes > kMaxAliasNodes || kept_bytes + bytes > kMaxAliasBytes) {
    anchors[name] = Anchored{Node{}, nodes, bytes, false};
    return;
  }
  kept += nodes;
  kept_bytes += bytes;
  anchors[name] = Anchored{node, nodes, bytes, true};
}

errors::Status Reader::Impl::Alias(const yaml_event_t& ev, std::vector<Frame>& stack,
                                   std::optional<Node>& root) {
  std::string name = AnchorText(ev.data.alias.anchor);
  int line = static_cast<int>(ev.start_mark.line) + 1;
  for (const Frame& f : stack) {
    if (f.anchor == name) {
      return errors::Fail(
          Invalid(line, "alias " + text::Quote(name) + " refers to a node that holds it"));
    }
  }
  auto it = anchors.find(name);
  if (it == anchors.end()) return errors::Fail(Invalid(line, "unknown alias " + text::Quote(name)));
  expanded += it->second.nodes;
  expanded_bytes += it->second.bytes;
  if (!it->second.kept || expanded > kMaxAliasNodes || expanded_bytes > kMaxAliasBytes) {
    return errors::Fail(Invalid(line, "too many alias expansions"));
  }
  if (auto st = CountNodes(it->second.nodes, ev.start_mark); !st) return st;
  Node copy = it->second.node;
  Place(copy, ev.start_mark, ev.end_mark);
  return Add(stack, std::move(copy), it->second.nodes, it->second.bytes, root);
}

errors::Result<Node> Reader::Impl::ReadDocument() {
  anchors.clear();
  doc_nodes = 0;
  kept = expanded = 0;
  kept_bytes = expanded_bytes = 0;
  std::vector<Frame> stack;
  std::optional<Node> root;
  for (;;) {
    EventGuard g;
    if (!NextEvent(&g.event)) return errors::Fail(*failure);
    const yaml_event_t& ev = g.event;
    switch (ev.type) {
      case YAML_DOCUMENT_END_EVENT:
        last_end = ev.end_mark;
        return root ? std::move(*root) : Node{};
      case YAML_SCALAR_EVENT: {
        if (auto st = CountNodes(1, ev.start_mark); !st) return errors::Fail(st.error());
        Node n;
        n.tag = TagText(ev.data.scalar.tag);
        n.value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        static constexpr Style kStyles[] = {Style::kPlain,        Style::kPlain,
                                            Style::kSingleQuoted, Style::kDoubleQuoted,
                                            Style::kLiteral,      Style::kFolded};
        auto s = static_cast<std::size_t>(ev.data.scalar.style);
        n.style = s < std::size(kStyles) ? kStyles[s] : Style::kPlain;
        if (ev.start_mark.index == ev.end_mark.index) {
          PlaceEmpty(n, ev.start_mark, stack);
        } else {
          Place(n, ev.start_mark, ev.end_mark);
        }
        std::size_t bytes = n.value.size();
        Anchor(AnchorText(ev.data.scalar.anchor), n, 1, bytes);
        const bool first_of_run = next_aside < set_aside.size() &&
                                  ByteOffset(ev.start_mark.index) == set_aside[next_aside].item;
        if (first_of_run && !StartsSetAside(ev, n, stack)) {
          failure = Invalid(Line(ev.start_mark), "lines set aside were not read");
          return errors::Fail(*failure);
        }
        const int line = n.line;
        if (auto st = Add(stack, std::move(n), 1, bytes, root); !st)
          return errors::Fail(st.error());
        if (first_of_run) {
          if (auto st = TakeSetAside(ev, line, stack); !st) return errors::Fail(st.error());
        }
        break;
      }
      case YAML_ALIAS_EVENT:
        if (auto st = Alias(ev, stack, root); !st) return errors::Fail(st.error());
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        int line = static_cast<int>(ev.start_mark.line) + 1;
        if (static_cast<int>(stack.size()) >= kMaxDepth) {
          return errors::Fail(
              Invalid(line, "nesting deeper than " + std::to_string(kMaxDepth) + " levels"));
        }
        if (auto st = CountNodes(1, ev.start_mark); !st) return errors::Fail(st.error());
        Frame f;
        f.node.kind = seq ? Kind::kSequence : Kind::kMapping;
        bool flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        f.node.style = flow ? Style::kFlow : Style::kBlock;
        f.node.tag = TagText(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        f.anchor = AnchorText(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        Place(f.node, ev.start_mark, ev.end_mark);
        if (seq && !flow) {
          // Sized once for the items it starts with, within the node bound.
          const std::size_t guess =
              LeadingItems(orig, f.node.start_offset - base, ev.start_mark.column);
          f.node.items.reserve(
              std::min(guess, static_cast<std::size_t>(std::max(0, max_nodes - doc_nodes))));
        }
        stack.push_back(std::move(f));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (f.node.style == Style::kFlow) {
          const std::size_t end = ByteOffset(ev.end_mark.index);
          int lines = 0;
          f.node.end_offset = base + end + Shift(end, &lines);
        }
        FinishCollection(f.node);
        Anchor(f.anchor, f.node, f.nodes, f.bytes);
        if (auto st = Add(stack, std::move(f.node), f.nodes, f.bytes, root); !st)
          return errors::Fail(st.error());
        break;
      }
      default:
        break;
    }
    last_end = ev.end_mark;
    last_was_node = ev.type == YAML_SCALAR_EVENT || ev.type == YAML_ALIAS_EVENT ||
                    ev.type == YAML_SEQUENCE_END_EVENT || ev.type == YAML_MAPPING_END_EVENT;
  }
}

errors::Result<std::optional<Node>> Reader::Impl::Next() {
  if (failure) return errors::Fail(*failure);
  while (!ended) {
    EventGuard g;
    if (!NextEvent(&g.event)) break;
    last_end = g.event.end_mark;
    last_was_node = false;
    if (g.event.type == YAML_STREAM_END_EVENT) {
      ended = true;
      break;
    }
    if (g.event.type != YAML_DOCUMENT_START_EVENT) continue;
    bool explicit_start = g.event.data.document_start.implicit == 0;
    int start_line = Line(g.event.start_mark);
    auto doc = ReadDocument();
    if (!doc) {
      failure = doc.error();
      break;
    }
    document_line = explicit_start ? start_line : doc->line;
    return std::optional<Node>(std::move(*doc));
  }
  if (failure) {
    document_line = 0;
    return errors::Fail(*failure);
  }
  return std::optional<Node>();
}

Reader::Reader(std::string_view source, int max_nodes, bool set_aside_long_lists)
    : source_(source),
      max_nodes_(max_nodes),
      impl_(std::make_unique<Impl>(source, max_nodes, set_aside_long_lists)) {}
Reader::~Reader() = default;

errors::Result<std::optional<Node>> Reader::Next() {
  auto doc = impl_->Next();
  if (!doc && !impl_->set_aside.empty()) {
    // A fault, or lines set aside that were no list's items: the text is
    // read again as it stands, every line by libyaml, so that a fault is
    // told as libyaml and the checks here see it, at its own line.
    impl_ = std::make_unique<Impl>(source_, max_nodes_, false);
    for (int i = 0; i < documents_; ++i) (void)impl_->Next();
    doc = impl_->Next();
  }
  if (doc && doc->has_value()) ++documents_;
  return doc;
}
int Reader::document_line() const { return impl_->document_line; }

errors::Result<std::optional<Node>> ParseFirst(std::string_view source) {
  return Reader(source).Next();
}

}  // namespace korvantile::yaml
