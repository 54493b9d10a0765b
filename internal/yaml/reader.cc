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

// An anchored node, kept for its aliases while the copies fit the bound.
struct Anchored {
  Node node;
  int nodes = 0;
  std::size_t bytes = 0;
  bool kept = false;  // false: too large to keep, so no alias may expand it
};

}  // namespace

struct Reader::Impl {
  Impl(std::string_view source, int node_bound) : src(source), max_nodes(node_bound) {
    // libyaml sees the mark as a character of the first line when the
    // encoding is given, which shifts that line's indentation; it is cut off
    // here and its bytes added back to every offset.
    if (src.starts_with(kByteOrderMark)) {
      src.remove_prefix(kByteOrderMark.size());
      base = kByteOrderMark.size();
    }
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

  std::string_view src;  // the text after a byte-order mark
  std::size_t base = 0;  // bytes cut off before src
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

void Reader::Impl::Place(Node& node, const yaml_mark_t& start, const yaml_mark_t& end) {
  node.line = static_cast<int>(start.line) + 1;
  node.column = static_cast<int>(start.column) + 1;
  node.start_offset = base + ByteOffset(start.index);
  node.end_offset = base + ByteOffset(end.index);
  // At the end of a text whose last line has no line break, libyaml counts
  // one more line that is not there; the place is the end of the last line.
  if (node.start_offset - base == src.size() && start.column == 0 && !src.empty() &&
      !EndsWithBreak(src)) {
    node.line -= 1;
    node.column = LastLineColumns() + 1;
  }
}

int Reader::Impl::LastLineColumns() {
  if (!last_line_columns) {
    int n = 0;
    for (std::size_t i = src.size(); i > 0 && !EndsWithBreak(src.substr(0, i)); --i)
      n += (static_cast<unsigned char>(src[i - 1]) & 0xC0) != 0x80;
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
  bool after_indicator = at > 0 && (src[at - 1] == ':' || src[at - 1] == '-' || src[at - 1] == '?');
  const Frame& top = stack.back();
  if (after_indicator || top.node.kind != Kind::kMapping || !top.has_key || !last_was_node) return;
  Place(node, last_end, last_end);
  std::size_t p = node.start_offset - base;
  int line = node.line;
  int column = node.column;
  while (p < src.size()) {
    char ch = src[p];
    if (ch == '#') {
      while (p < src.size() && src[p] != '\n' && src[p] != '\r') ++p;
      continue;
    }
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') break;
    ++p;
    bool crlf = ch == '\r' && p < src.size() && src[p] == '\n';
    column = ch == '\n' || (ch == '\r' && !crlf) ? 1 : column + 1;
    line += ch == '\n' || (ch == '\r' && !crlf);
  }
  if (p < src.size() && src[p] == ':' &&
      (top.node.style == Style::kFlow || p + 1 == src.size() ||
       StartsWithBlankOrBreak(src.substr(p + 1)))) {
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
  return true;
}

void Reader::Impl::FinishCollection(Node& node) const {
  // A block collection, and a flow pair written without braces ("[a: 1]"),
  // ends with its last child; libyaml's end mark lies at the next token, past
  // blanks and comments in between.
  bool braced = node.start_offset - base < src.size() && src[node.start_offset - base] == '{';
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
        if (auto st = Add(stack, std::move(n), 1, bytes, root); !st)
          return errors::Fail(st.error());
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
              LeadingItems(src, f.node.start_offset - base, ev.start_mark.column);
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
        if (f.node.style == Style::kFlow) f.node.end_offset = base + ByteOffset(ev.end_mark.index);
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
    int start_line = static_cast<int>(g.event.start_mark.line) + 1;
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

Reader::Reader(std::string_view source, int max_nodes)
    : impl_(std::make_unique<Impl>(source, max_nodes)) {}
Reader::~Reader() = default;

errors::Result<std::optional<Node>> Reader::Next() { return impl_->Next(); }
int Reader::document_line() const { return impl_->document_line; }

errors::Result<std::optional<Node>> ParseFirst(std::string_view source) {
  return Reader(source).Next();
}

}  // namespace korvantile::yaml
