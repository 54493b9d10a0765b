// Fuzz target for the YAML reader and writer. Every input gives documents or
// a fault that starts with its line; every node stands where its offsets say
// (line and column agree with the start offset, children inside their
// parent, siblings in document order without overlap); a tree with text
// keys, written back by the Writer, reads back as the same tree; and the
// input with a long list of plain items put in at a line it picks reads the
// same whether the reader sets the list's lines aside or libyaml reads them
// all.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text/utf8.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/mapping_decoder.h"
#include "internal/yaml/reader.h"
#include "internal/yaml/writer.h"

namespace korvantile::yaml {
namespace {

// Documents read from one input; a stream of many tiny ones adds no
// coverage after the first few.
constexpr int kMaxDocuments = 16;

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Line and column (1-based, columns in characters) of every byte offset,
// counted as the reader counts them: after a leading byte-order mark, with
// \r\n, \r, \n, U+0085, U+2028 and U+2029 ending lines.
struct Places {
  std::vector<int> line, column;

  explicit Places(std::string_view src) : line(src.size() + 1), column(src.size() + 1) {
    std::size_t i = src.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    int l = 1, c = 1;
    for (std::size_t k = 0; k < i; ++k) line[k] = column[k] = 1;
    while (i <= src.size()) {
      line[i] = l;
      column[i] = c;
      if (i == src.size()) break;
      std::string_view rest = src.substr(i);
      std::size_t width = 1;
      bool brk = false;
      if (rest.starts_with("\r\n")) {
        width = 2, brk = true;
      } else if (rest[0] == '\r' || rest[0] == '\n') {
        brk = true;
      } else if (rest.starts_with("\xC2\x85")) {
        width = 2, brk = true;
      } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
        width = 3, brk = true;
      } else {
        auto lead = static_cast<unsigned char>(rest[0]);
        width = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      }
      width = std::min(width, rest.size());
      for (std::size_t k = 1; k < width; ++k) {
        line[i + k] = l;
        column[i + k] = c;
      }
      i += width;
      if (brk) {
        ++l;
        c = 1;
      } else {
        ++c;
      }
    }
  }
};

// An alias's copy stands at the alias, its children where the anchored node
// was written.
bool IsAliasCopy(const Node& n, std::string_view src) {
  return n.start_offset < src.size() && src[n.start_offset] == '*';
}

void CheckPlaces(const Node& n, std::string_view src, const Places& at) {
  if (n.start_offset > n.end_offset || n.end_offset > src.size())
    Fail("offsets inside the text",
         std::to_string(n.start_offset) + ".." + std::to_string(n.end_offset));
  if (n.line != at.line[n.start_offset] || n.column != at.column[n.start_offset]) {
    Fail("line and column of the start offset", std::to_string(n.line) + ":" +
                                                    std::to_string(n.column) + " at offset " +
                                                    std::to_string(n.start_offset) + ", which is " +
                                                    std::to_string(at.line[n.start_offset]) + ":" +
                                                    std::to_string(at.column[n.start_offset]));
  }
  std::vector<const Node*> children;
  for (const Node& item : n.items) children.push_back(&item);
  for (const Entry& e : n.entries) {
    children.push_back(&e.key);
    children.push_back(&e.value);
  }
  bool copy = IsAliasCopy(n, src);
  std::size_t last_end = n.start_offset;
  for (const Node* c : children) {
    CheckPlaces(*c, src, at);
    if (copy) continue;
    if (c->start_offset < last_end || c->end_offset > n.end_offset) {
      Fail("children in order inside their parent",
           "child " + std::to_string(c->start_offset) + ".." + std::to_string(c->end_offset) +
               " after " + std::to_string(last_end) + " in " + std::to_string(n.start_offset) +
               ".." + std::to_string(n.end_offset));
    }
    last_end = c->end_offset;
  }
}

// Whether the Writer can write the tree: a collection at the root, text keys
// within the writer's key length, UTF-8 texts.
bool Writable(const Node& n) {
  if (n.IsScalar()) return text::ValidUTF8(n.value);
  for (const Node& item : n.items) {
    if (!Writable(item)) return false;
  }
  for (const Entry& e : n.entries) {
    if (!e.key.IsScalar() || !text::ValidUTF8(e.key.value) || e.key.value.size() > 256)
      return false;
    if (!Writable(e.value)) return false;
  }
  return true;
}

void Write(const Node& n, Writer& w) {
  if (n.IsScalar()) {
    w.Scalar(n.value);
  } else if (n.IsSequence()) {
    w.BeginSequence();
    for (const Node& item : n.items) Write(item, w);
    w.EndSequence();
  } else {
    w.BeginMapping();
    for (const Entry& e : n.entries) {
      w.Key(e.key.value);
      Write(e.value, w);
    }
    w.EndMapping();
  }
}

void CheckSame(const Node& want, const Node& got, const std::string& text) {
  if (want.kind != got.kind || want.items.size() != got.items.size() ||
      want.entries.size() != got.entries.size() || (want.IsScalar() && want.value != got.value)) {
    Fail("the written tree reads back the same", text);
  }
  for (std::size_t i = 0; i < want.items.size(); ++i) CheckSame(want.items[i], got.items[i], text);
  for (std::size_t i = 0; i < want.entries.size(); ++i) {
    if (want.entries[i].key.value != got.entries[i].key.value)
      Fail("the written keys read back the same", text);
    CheckSame(want.entries[i].value, got.entries[i].value, text);
  }
}

void RoundTrip(const Node& root) {
  if (root.IsScalar() || !Writable(root)) return;
  Writer w;
  Write(root, w);
  auto text = w.Finish();
  if (!text) Fail("the writer takes what the reader gave", text.error().message());
  auto back = ParseFirst(*text);
  if (!back || !*back) Fail("the written text reads", back ? *text : back.error().message());
  CheckSame(root, **back, *text);
  CheckPlaces(**back, *text, Places(*text));
}

struct Record {
  std::string name;
  bool on = false;
  int32_t count = 0;
  uint16_t port = 0;
  double ratio = 0;
  std::vector<std::string> list;
  std::map<std::string, int64_t> table;

  void DecodeRecord(const Node& node, Decoder& d) {
    MappingDecoder m(node, d);
    m.Field("name", &name).Field("on", &on).Field("count", &count).Field("port", &port);
    m.Field("ratio", &ratio).Field("list", &list).Field("table", &table);
    m.Run();
  }
};

void CheckDecoders(const Node& root) {
  Decoder d1, d2;
  Record rec;
  Decode(root, &rec, d1);
  std::map<std::string, std::vector<std::string>> texts;
  Decode(root, &texts, d2);
  for (const Decoder* d : {&d1, &d2}) {
    for (const std::string& msg : d->Messages()) {
      if (!msg.starts_with("line ")) Fail("decoder faults start with their line", msg);
    }
  }
}

// Whether two trees are the same, places and styles included.
bool Identical(const Node& a, const Node& b) {
  if (a.kind != b.kind || a.style != b.style || a.tag != b.tag || a.value != b.value ||
      a.line != b.line || a.column != b.column || a.start_offset != b.start_offset ||
      a.end_offset != b.end_offset || a.items.size() != b.items.size() ||
      a.entries.size() != b.entries.size())
    return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!Identical(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    if (!Identical(a.entries[i].key, b.entries[i].key) ||
        !Identical(a.entries[i].value, b.entries[i].value))
      return false;
  }
  return true;
}

// The input with 300 items of plain text put in at the start of a line the
// first byte picks, their "-" after as many blanks as the second says.
std::string WithLongList(std::string_view src) {
  if (src.size() < 2) return "";
  const std::size_t pick = static_cast<unsigned char>(src[0]) * src.size() / 256;
  const std::size_t eol = src.find('\n', pick);
  const std::size_t at = eol == std::string_view::npos ? src.size() : eol + 1;
  const std::string dash = std::string(static_cast<unsigned char>(src[1]) % 4, ' ') + "- /p/";
  std::string out(src.substr(0, at));
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (int i = 0; i < 300; ++i) out += dash + std::to_string(i) + "\n";
  out += src.substr(at);
  return out;
}

void CheckSetAside(std::string_view src) {
  const std::string text = WithLongList(src);
  if (text.empty()) return;
  Reader aside(text, kMaxNodes, true);
  Reader whole(text, kMaxNodes, false);
  for (int i = 0; i < kMaxDocuments; ++i) {
    auto a = aside.Next();
    auto w = whole.Next();
    if (a.has_value() != w.has_value() ||
        (!a && a.error().message() != w.error().message()))
      Fail("a long list reads the same set aside", a ? "a document" : a.error().message());
    if (!a) return;
    if (a->has_value() != w->has_value() || aside.document_line() != whole.document_line() ||
        (*a && !Identical(**a, **w)))
      Fail("a long list reads the same set aside", text);
    if (!*a) return;
  }
}

}  // namespace
}  // namespace korvantile::yaml

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvantile::yaml;
  std::string_view src(reinterpret_cast<const char*>(data), size);
  Places at(src);
  Reader reader(src);
  for (int i = 0; i < kMaxDocuments; ++i) {
    auto doc = reader.Next();
    if (!doc) {
      if (!doc.error().message().starts_with("line "))
        Fail("faults start with their line", doc.error().message());
      if (reader.Next().has_value()) Fail("a fault stays", doc.error().message());
      break;
    }
    if (!*doc) break;
    CheckPlaces(**doc, src, at);
    CheckDecoders(**doc);
    if (i == 0) RoundTrip(**doc);
  }
  CheckSetAside(src);
  return 0;
}
