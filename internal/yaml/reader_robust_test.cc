// Mutated and hostile YAML through the reader and the strict decoders: every
// input gives documents or a fault, never a crash, and every node it gives
// points inside the text it came from.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/testutil/mutator.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/reader.h"
#include "internal/yaml/writer.h"

namespace korvantile::yaml {
namespace {

// Starting texts for the mutation and truncation tests, between them using anchors, aliases, block
// texts, document markers, escapes, tags and number forms. The second uses the alias *y, for which
// it sets no anchor, so it faults even when left whole; a seed need not read without a fault.
const std::vector<std::string> kSeeds = {
    "name: ssh\nports: [22, 2222]\nstate: on\n",
    "a: &x {b: 1, c: [1, 2, *y]}\nd: *x\n",
    "- &a [1, 2]\n- *a\n- {k: *a}\n",
    "text: |\n  line one\n  line two\nfolded: >-\n  a\n  b\n",
    "---\nfirst: 1\n...\n---\nsecond: 2\n--- third\n",
    "q: \"esc \\u00e9 \\x41 \\t\"\ns: 'it''s'\n? complex\n: value\n",
    "!!str 1: !!int 2\ntagged: !custom x\nnull_item: ~\nlist:\n  - - a\n    - b\n  - c: d\n",
    "%YAML 1.1\n---\nratio: 1.5e3\nhex: 0x1F\nneg: -0b101\ninf: .inf\nbig: 18446744073709551615\n",
};

// Pieces of syntax that open, close or cut short a construct, handed to the mutator so that its
// damage lands on YAML structure and not only on plain letters. The byte-order mark is among them
// because it can then turn up in the middle of a text.
const std::vector<std::string> kTokens = {
    ":",   ": ", "- ",  "? ",  "[",    "]",    "{",  "}",  ",",
    "&a ", "*a", "*b",  "!!",  "!<x>", "|",    ">",  "#",  "'",
    "\"",  "\\", "---", "...", "%TAG", "<<: ", "\t", "  ", "\xef\xbb\xbf",
    "@",   "`",  "0o7", "0x",  "1e",   ".nan"};

// Checks where a node and all below it stand, and returns how many nodes.
size_t CheckNode(const Node& n, std::string_view source) {
  // These are EXPECT checks because a fatal ASSERT returns without a value, which a function
  // returning size_t does not allow.
  EXPECT_GE(n.line, 1);
  EXPECT_GE(n.column, 1);
  EXPECT_LE(n.start_offset, n.end_offset);
  EXPECT_LE(n.end_offset, source.size());
  size_t count = 1;
  for (const Node& item : n.items) count += CheckNode(item, source);
  // Keys count as nodes of their own: {a: [1, 2]} gives 5, for the mapping, the key, the list and
  // its two items.
  for (const Entry& e : n.entries) count += CheckNode(e.key, source) + CheckNode(e.value, source);
  return count;
}

// A decoding target with fields of many kinds: narrow and wide integers, signed and unsigned, a
// list, a map and optional bytes. The uint64_t field can hold the seeds' 18446744073709551615,
// which is the largest value of that type.
struct Record {
  std::string name;
  bool on = false;
  int32_t count = 0;
  uint16_t port = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::vector<std::string> list;
  std::map<std::string, int64_t> table;
  std::optional<std::vector<uint8_t>> bytes;

  // Ties each key to its field first and calls Run() last, when all targets are known. What does
  // not fit is left as messages in the Decoder, which ReadAll looks through afterwards.
  void DecodeRecord(const Node& node, Decoder& d) {
    MappingDecoder m(node, d);
    m.Field("name", &name)
        .Field("on", &on)
        .Field("count", &count)
        .Field("port", &port)
        .Field("big", &big);
    m.Field("ratio", &ratio).Field("list", &list).Field("table", &table).Field("bytes", &bytes);
    m.Run();
  }
};

// Reads every document; decodes each as a record, as a list of them and as a
// map of texts. Returns whether the text read without a fault.
bool ReadAll(std::string_view source) {
  Reader reader(source);
  for (;;) {
    auto doc = reader.Next();
    if (!doc) {
      EXPECT_EQ(doc.error().code(), errors::Code::kInvalid);
      // rfind with position 0 can match only at the very start, so this is a starts-with test.
      EXPECT_EQ(doc.error().message().rfind("line ", 0), 0u) << doc.error().message();
      auto again = reader.Next();  // a fault stays
      EXPECT_FALSE(again.has_value());
      return false;
    }
    // An empty optional without a fault is the clean end of the stream, and the only way to return
    // true.
    if (!doc->has_value()) return true;
    const Node& root = **doc;
    CheckNode(root, source);
    // Each decoding has a Decoder of its own, so one target's messages do not mix with another's.
    // The root may have any shape, so a scalar is also decoded as a record, a list and a map.
    Decoder d1, d2, d3;
    Record rec;
    Decode(root, &rec, d1);
    std::vector<Record> recs;
    Decode(root, &recs, d2);
    std::map<std::string, std::vector<std::string>> texts;
    Decode(root, &texts, d3);
    for (const Decoder* d : {&d1, &d2, &d3}) {
      for (const std::string& msg : d->Messages()) EXPECT_EQ(msg.rfind("line ", 0), 0u) << msg;
    }
  }
}

TEST(ReaderRobust, MutatedDocumentsReadOrFault) {
  testutil::Mutator mut(20240611, kTokens);
  int read = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(kSeeds));
    SCOPED_TRACE(::testing::PrintToString(text));
    // The bool adds 1 for each text that read without a fault.
    read += ReadAll(text);
  }
  EXPECT_GT(read, 0);  // the mutations do not only make noise
}

TEST(ReaderRobust, EveryTruncationReadsOrFaults) {
  for (const std::string& seed : kSeeds) {
    // The bound is inclusive, so both the empty text and the whole seed are read. Either outcome
    // of ReadAll is fine here; its own checks do the testing.
    for (size_t len = 0; len <= seed.size(); ++len) {
      SCOPED_TRACE(::testing::PrintToString(seed.substr(0, len)));
      ReadAll(std::string_view(seed).substr(0, len));
    }
  }
}

TEST(ReaderRobust, HostileShapesFaultWithTheirMessage) {
  struct Case {
    std::string name;
    std::string text;
    std::string fault;  // part of the message
  };
  // Each line lists the one before it ten times, so a stands for 10 texts, b for 100 and j, the
  // tenth, for 10^10. Only a bound on expansion lets this fault quickly.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  std::string block_deep;
  // Every key sits one blank deeper than the last, so each is the value of the one above: 1500
  // levels.
  for (int i = 0; i < 1500; ++i) block_deep += std::string(i, ' ') + "k:\n";
  // The NUL case gives its length, 9, because a string built from the bare literal would end
  // before the NUL.
  const Case cases[] = {
      {"deep flow sequences", std::string(5000, '[') + std::string(5000, ']'),
       "nesting deeper than"},
      {"deep flow mappings", std::string(3000, '{') + "a" + std::string(3000, '}'),
       "nesting deeper than"},
      {"deep block mappings", block_deep, "nesting deeper than"},
      {"deep mixed",
       [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "- [";
         return s;
       }(),
       "line "},
      {"alias expansion bomb", laughs, "too many alias expansions"},
      {"alias to itself", "a: &a [*a]\n", "refers to a node that holds it"},
      {"invalid UTF-8", "key: \xff\xfe value\n", "line "},
      {"lone surrogate", "key: \"\\ud800\"\n", "line "},
      {"NUL byte", std::string("key: a\0b\n", 9), "line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = ParseFirst(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error().message().find(c.fault), std::string::npos) << doc.error().message();
  }
}

// The bound on the nodes of one document counts every node, keys and the
// copies aliases make included, and starts again with each document.
TEST(ReaderRobust, NodesOfADocumentAreBounded) {
  struct Case {
    std::string text;
    int max_nodes;
    std::string fault;  // empty: reads
  };
  const Case cases[] = {
      {"[a, b]", 3, ""},
      {"[a, b]", 2, "line 1: more than 2 nodes in one document"},
      {"k: v\nl: [x]\n", 6, ""},
      {"k: v\nl: [x]\n", 5, "line 2: more than 5 nodes in one document"},
      {"a: &x [1, 2]\nb: *x\n", 9, ""},
      {"a: &x [1, 2]\nb: *x\n", 8, "line 2: more than 8 nodes in one document"},
      {"[a, b]\n--- [c, d]\n", 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " " + std::to_string(c.max_nodes));
    Reader reader(c.text, c.max_nodes);
    std::string fault;
    for (;;) {
      auto doc = reader.Next();
      if (!doc) {
        fault = doc.error().message();
        break;
      }
      if (!*doc) break;
    }
    EXPECT_EQ(fault, c.fault);
  }
}

TEST(ReaderRobust, QuotedScalarsReadBackAsTheSameText) {
  testutil::Mutator mut(7, kTokens);
  for (int i = 0; i < 3000; ++i) {
    std::string text = mut.Noise(24);
    Writer w;
    w.Key("v").Scalar(text);
    auto out = w.Finish();
    if (!out) continue;  // not UTF-8: refused by the writer
    SCOPED_TRACE(::testing::PrintToString(text));
    auto doc = ParseFirst(*out);
    ASSERT_TRUE(doc.has_value()) << doc.error().message() << "\n" << *out;
    ASSERT_TRUE(doc->has_value());
    const Node* v = (*doc)->Find("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->value, text) << *out;
    // Noise can spell a null such as ~ or be empty, so the writer has to write it in a way that
    // reads back as text.
    EXPECT_FALSE(v->IsNull());
  }
}

}  // namespace
}  // namespace korvantile::yaml
