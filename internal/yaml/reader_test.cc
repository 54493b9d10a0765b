/*
 * Checks the exact trees, places, document lines and fault messages the reader gives for chosen
 * YAML texts. Tests of one document go through ParseFirst, while those about several documents or
 * lasting faults call Next() on a Reader until it gives a fault or an empty optional. Flatten
 * turns a tree into one string per node, including the source bytes its offsets select, so that
 * comparing two vectors checks shape, places and values at once. Tree applies it to one document
 * and Documents to a whole stream, which lets the long-list test compare the reader's two ways of
 * reading.
 */
#include "internal/yaml/reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/text/quote.h"

namespace korvantile::yaml {
namespace {

// Block and flow styles are shared by mappings and sequences, so the node's kind picks the name.
// The switch has no default, which lets a compiler warn when a new Style is not handled; "?" is
// left for values outside the enumeration.
std::string StyleName(const Node& n) {
  switch (n.style) {
    case Style::kPlain:
      return "plain";
    case Style::kSingleQuoted:
      return "single";
    case Style::kDoubleQuoted:
      return "double";
    case Style::kLiteral:
      return "literal";
    case Style::kFolded:
      return "folded";
    case Style::kBlock:
      return n.IsMapping() ? "block-map" : "block-seq";
    case Style::kFlow:
      return n.IsMapping() ? "flow-map" : "flow-seq";
  }
  return "?";
}

// One line per node in document order: path, style, tag, place, the source
// bytes the offsets select, and a scalar's value.
void Flatten(const Node& n, const std::string& path, std::string_view src,
             std::vector<std::string>* out) {
  // The root's path is empty, so its line starts with a blank, as the expected trees below do.
  std::string line = path + " " + StyleName(n);
  if (!n.tag.empty()) line += " " + n.tag;
  line += " @" + std::to_string(n.line) + ":" + std::to_string(n.column);
  // Offsets count bytes while columns count characters, so cutting the source here shows whether
  // the two agree after non-ASCII text. For an alias this selects the alias itself, such as *x,
  // but for its children the text at the anchor.
  line += " " + text::Quote(src.substr(n.start_offset, n.end_offset - n.start_offset));
  // An empty scalar still gets ="", which tells it apart from a collection, where nothing is
  // added.
  if (n.IsScalar()) line += " =" + text::Quote(n.value);
  out->push_back(line);
  for (std::size_t i = 0; i < n.items.size(); ++i)
    Flatten(n.items[i], path + "[" + std::to_string(i) + "]", src, out);
  for (const Entry& e : n.entries) {
    // The key's own line carries "(key)" because its value has the same path otherwise. A key that
    // is a collection has no text, so "? - a" gives the paths "/(key)" and "/".
    Flatten(e.key, path + "/" + e.key.value + "(key)", src, out);
    Flatten(e.value, path + "/" + e.key.value, src, out);
  }
}

std::vector<std::string> Tree(std::string_view src) {
  auto doc = ParseFirst(src);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a document.
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  std::vector<std::string> out;
  // There are two layers to test: the outer one is false on a fault, the inner one when the text
  // holds no document. In both cases the result stays empty.
  if (doc && *doc) Flatten(**doc, "", src, &out);
  return out;
}

// The lines after a list's first item are only a first guess at its
// length: items that span lines, lines that look like items and do not
// belong to it, and comments between items all give the list the parser
// reads.
TEST(ReaderTest, ListsWhoseLinesMisleadALookAhead) {
  struct Case {
    std::string name;
    std::string src;
    std::vector<std::string> want;  // the scalars of the root list, or "[n]" for a list of n
  };
  // Counting lines that begin with a dash gives the wrong length here. The quoted case has three
  // such lines but two items, since "a\n- b" is one text whose line break folds into a blank; the
  // compact case has a nested list of two, shown as "[2]", and then c.
  const Case cases[] = {
      {"blank and comment lines between items", "- a\n\n# c\n   # d\n- b\n", {"a", "b"}},
      {"an item over several lines", "- a\n- |\n  x\n- b\n", {"a", "x\n", "b"}},
      {"a quoted item whose next line begins with a dash", "- \"a\n- b\"\n- c\n",
       {"a - b", "c"}},
      {"compact lists in a list", "- - a\n  - b\n- c\n", {"[2]", "c"}},
      {"a list ended by a key", "k:\n- a\n- b\nl: x\n", {"a", "b"}},
      {"the end of the text after a dash", "- a\n-", {"a", ""}},
  };
  for (const Case& c : cases) {
    auto doc = ParseFirst(c.src);
    ASSERT_TRUE(doc.has_value() && doc->has_value()) << c.name;
    // The list is the root itself or, where the root is a mapping, the value of k.
    const Node* list = (*doc)->IsMapping() ? (*doc)->Find("k") : &**doc;
    ASSERT_NE(list, nullptr) << c.name;
    std::vector<std::string> got;
    for (const Node& item : list->items) {
      got.push_back(item.IsScalar() ? item.value : "[" + std::to_string(item.items.size()) + "]");
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ReaderTest, NodeTrees) {
  struct Case {
    std::string name;
    std::string src;
    std::vector<std::string> want;
  };
  // Each expected line holds path, style, tag if any, line:column, quoted source and, for scalars,
  // the quoted value; the raw strings contain the escapes that text::Quote writes. For kéy the
  // value is at column 6, counting é as one character although it takes two bytes. Empty values
  // select no bytes but still have a place. A block collection stops at the end of its last node,
  // while a literal or folded text includes its final line break.
  const Case cases[] = {
      {"scalars of every style, offsets in bytes after non-ASCII text",
       "a: 1\nkéy: \"vé\"  # c\ns: 'it''s'\nlit: |\n  x\n  y\nfold: >\n  p\n  q\n",
       {R"( block-map @1:1 "a: 1\nkéy: \"vé\"  # c\ns: 'it''s'\nlit: |\n  x\n  y\nfold: >\n  p\n  q\n")",
        R"(/a(key) plain @1:1 "a" ="a")", R"(/a plain @1:4 "1" ="1")",
        R"(/kéy(key) plain @2:1 "kéy" ="kéy")", R"(/kéy double @2:6 "\"vé\"" ="vé")",
        R"(/s(key) plain @3:1 "s" ="s")", R"(/s single @3:4 "'it''s'" ="it's")",
        R"(/lit(key) plain @4:1 "lit" ="lit")", R"(/lit literal @4:6 "|\n  x\n  y\n" ="x\ny\n")",
        R"(/fold(key) plain @7:1 "fold" ="fold")",
        R"(/fold folded @7:7 ">\n  p\n  q\n" ="p q\n")"}},
      {"a block list ends at its last item, not at the comment after it",
       "list:\n  - x   # one\n  - y\n# after\nn: 2\n",
       {R"( block-map @1:1 "list:\n  - x   # one\n  - y\n# after\nn: 2")",
        R"(/list(key) plain @1:1 "list" ="list")", R"(/list block-seq @2:3 "- x   # one\n  - y")",
        R"(/list[0] plain @2:5 "x" ="x")", R"(/list[1] plain @3:5 "y" ="y")",
        R"(/n(key) plain @5:1 "n" ="n")", R"(/n plain @5:4 "2" ="2")"}},
      {"flow collections keep their brackets",
       "f: {a: [1, 2], b: x}\n",
       {R"( block-map @1:1 "f: {a: [1, 2], b: x}")", R"(/f(key) plain @1:1 "f" ="f")",
        R"(/f flow-map @1:4 "{a: [1, 2], b: x}")", R"(/f/a(key) plain @1:5 "a" ="a")",
        R"(/f/a flow-seq @1:8 "[1, 2]")", R"(/f/a[0] plain @1:9 "1" ="1")",
        R"(/f/a[1] plain @1:12 "2" ="2")", R"(/f/b(key) plain @1:16 "b" ="b")",
        R"(/f/b plain @1:19 "x" ="x")"}},
      {"an empty value stands right after its indicator, on its own line",
       "k:\nm:\n  n:   # c\nl:\n-\n- b # c\n-\n",
       {R"( block-map @1:1 "k:\nm:\n  n:   # c\nl:\n-\n- b # c\n-")",
        R"(/k(key) plain @1:1 "k" ="k")", R"(/k plain @1:3 "" ="")",
        R"(/m(key) plain @2:1 "m" ="m")", R"(/m block-map @3:3 "n:")",
        R"(/m/n(key) plain @3:3 "n" ="n")", R"(/m/n plain @3:5 "" ="")",
        R"(/l(key) plain @4:1 "l" ="l")", R"(/l block-seq @5:1 "-\n- b # c\n-")",
        R"(/l[0] plain @5:2 "" ="")", R"(/l[1] plain @6:3 "b" ="b")",
        R"(/l[2] plain @7:2 "" ="")"}},
      {"an empty first item of an indented list stands after its dash",
       "k:\n  -\n  - x\n",
       {R"( block-map @1:1 "k:\n  -\n  - x")", R"(/k(key) plain @1:1 "k" ="k")",
        R"(/k block-seq @2:3 "-\n  - x")", R"(/k[0] plain @2:4 "" ="")",
        R"(/k[1] plain @3:5 "x" ="x")"}},
      {"a key without a value ends where the key ends, not at the next key",
       "? c\n? d # n\n? e\n: v\n",
       {R"( block-map @1:1 "? c\n? d # n\n? e\n: v")", R"(/c(key) plain @1:3 "c" ="c")",
        R"(/c plain @1:4 "" ="")", R"(/d(key) plain @2:3 "d" ="d")", R"(/d plain @2:4 "" ="")",
        R"(/e(key) plain @3:3 "e" ="e")", R"(/e plain @4:3 "v" ="v")"}},
      {"a colon that starts a plain key is no indicator of the empty value before it",
       "? a\n:x: 1\n",
       {R"( block-map @1:1 "? a\n:x: 1")", R"(/a(key) plain @1:3 "a" ="a")",
        R"(/a plain @1:4 "" ="")", R"(/:x(key) plain @2:1 ":x" =":x")",
        R"(/:x plain @2:5 "1" ="1")"}},
      {"an empty value at the end of a text without a final line break",
       "? - a",
       {R"( block-map @1:1 "? - a")", R"(/(key) block-seq @1:3 "- a")",
        R"(/(key)[0] plain @1:5 "a" ="a")", R"(/ plain @1:6 "" ="")"}},
      {"empty flow values stand after their colon; a bare flow pair ends with its value",
       "f: {a, x: , y:\n  # c\n  , z: 1}\ng: [b: , c]\n",
       {R"( block-map @1:1 "f: {a, x: , y:\n  # c\n  , z: 1}\ng: [b: , c]")",
        R"(/f(key) plain @1:1 "f" ="f")", R"(/f flow-map @1:4 "{a, x: , y:\n  # c\n  , z: 1}")",
        R"(/f/a(key) plain @1:5 "a" ="a")", R"(/f/a plain @1:6 "" ="")",
        R"(/f/x(key) plain @1:8 "x" ="x")", R"(/f/x plain @1:10 "" ="")",
        R"(/f/y(key) plain @1:13 "y" ="y")", R"(/f/y plain @1:15 "" ="")",
        R"(/f/z(key) plain @3:5 "z" ="z")", R"(/f/z plain @3:8 "1" ="1")",
        R"(/g(key) plain @4:1 "g" ="g")", R"(/g flow-seq @4:4 "[b: , c]")",
        R"(/g[0] flow-map @4:5 "b:")", R"(/g[0]/b(key) plain @4:5 "b" ="b")",
        R"(/g[0]/b plain @4:7 "" ="")", R"(/g[1] plain @4:10 "c" ="c")"}},
      {"empty values after CRLF line ends and multi-byte keys",
       "é:\r\n  - \r\n  -\r\nü:   # c\r\nx: 1\r\n",
       {R"( block-map @1:1 "é:\r\n  - \r\n  -\r\nü:   # c\r\nx: 1")",
        R"(/é(key) plain @1:1 "é" ="é")", R"(/é block-seq @2:3 "- \r\n  -")",
        R"(/é[0] plain @2:4 "" ="")", R"(/é[1] plain @3:4 "" ="")",
        R"(/ü(key) plain @4:1 "ü" ="ü")", R"(/ü plain @4:3 "" ="")",
        R"(/x(key) plain @5:1 "x" ="x")", R"(/x plain @5:4 "1" ="1")"}},
      {"tags are kept as written",
       "x: !!str 5\ny: !!null\nz: !local v\n",
       {R"( block-map @1:1 "x: !!str 5\ny: !!null\nz: !local v")", R"(/x(key) plain @1:1 "x" ="x")",
        R"(/x plain !!str @1:4 "!!str 5" ="5")", R"(/y(key) plain @2:1 "y" ="y")",
        R"(/y plain !!null @2:4 "!!null" ="")", R"(/z(key) plain @3:1 "z" ="z")",
        R"(/z plain !local @3:4 "!local v" ="v")"}},
      {"CRLF line ends and a byte-order mark",
       "\xEF\xBB\xBF"
       "a: 1\r\nb: 2\r\n",
       {R"( block-map @1:1 "a: 1\r\nb: 2")", R"(/a(key) plain @1:1 "a" ="a")",
        R"(/a plain @1:4 "1" ="1")", R"(/b(key) plain @2:1 "b" ="b")",
        R"(/b plain @2:4 "2" ="2")"}},
      {"an alias is a copy placed at the alias",
       "a: &x [1]\nb: *x\n",
       {R"( block-map @1:1 "a: &x [1]\nb: *x")", R"(/a(key) plain @1:1 "a" ="a")",
        R"(/a flow-seq @1:4 "&x [1]")", R"(/a[0] plain @1:8 "1" ="1")",
        R"(/b(key) plain @2:1 "b" ="b")", R"(/b flow-seq @2:4 "*x")",
        R"(/b[0] plain @1:8 "1" ="1")"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tree(c.src), c.want) << c.name;
  }
}

// Relies on an entry reaching from the start of its key to the end of its value, with comments and
// line breaks outside it left alone.
TEST(ReaderTest, RemovingAKeyByItsOffsetsLeavesTheRestWhole) {
  // The rewrite of a file keeps its comments by splicing at offsets.
  const std::string src = "a: 1  # keep\nb:\n  - x\nc:\nd: end\n";
  auto doc = ParseFirst(src);
  ASSERT_TRUE(doc && *doc);
  struct Case {
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {"b", "a: 1  # keep\n\nc:\nd: end\n"},
      {"c", "a: 1  # keep\nb:\n  - x\n\nd: end\n"},
  };
  for (const Case& c : cases) {
    const Entry* e = nullptr;
    for (const Entry& x : (*doc)->entries) {
      // Keys are unique within a mapping, as a duplicate is a fault, so at most one entry matches.
      // The pointer stays good because the document is not changed while it is used.
      if (x.key.value == c.key) e = &x;
    }
    ASSERT_NE(e, nullptr);
    // Each case cuts a fresh copy, since the offsets fit only the text that was parsed.
    std::string out = src;
    // For c the value is empty and ends right after the colon, so only "c:" goes and its line
    // break stays. If an empty value were placed at the next key, the cut would take that line
    // break too and join d to the line before.
    out.erase(e->key.start_offset, e->value.end_offset - e->key.start_offset);
    EXPECT_EQ(out, c.want) << c.key;
    EXPECT_TRUE(ParseFirst(out).has_value()) << c.key;
  }
}

TEST(ReaderTest, Documents) {
  struct Case {
    std::string name;
    std::string src;
    std::vector<int> lines;  // document_line() of each document given
    std::string fault;       // the fault after them, empty for a clean end
  };
  // A document with a marker has the line of its ---, one without has the line of its first
  // content: two blank lines before "a: 1" give 3. In the last case the first document is still
  // given before the fault in the second.
  const Case cases[] = {
      {"empty text", "", {}, ""},
      {"comments and blanks only", "# only\n\n   \n", {}, ""},
      {"--- alone is one null document", "---\n", {1}, ""},
      {"one implicit document", "\n\na: 1\n", {3}, ""},
      {"a second document starts at its ---", "a: 1\n# c\n---\nb: 2\n", {1, 3}, ""},
      {"explicit end and start", "a: 1\n...\n--- x\n", {1, 3}, ""},
      {"a second document that does not parse",
       "a: 1\n---\nb: [\n",
       {1},
       "line 4: did not find expected node content"},
  };
  for (const Case& c : cases) {
    Reader r(c.src);
    std::vector<int> lines;
    std::string fault;
    // No case has more than two documents, so five calls are enough to reach the end, and a reader
    // that failed to stop could not hang the test.
    for (int i = 0; i < 5; ++i) {
      auto doc = r.Next();
      if (!doc) {
        fault = doc.error().message();
        // After a fault there is no current document, and the line goes back to 0.
        EXPECT_EQ(r.document_line(), 0) << c.name;
        break;
      }
      if (!*doc) break;
      lines.push_back(r.document_line());
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    EXPECT_EQ(fault, c.fault) << c.name;
  }
}

TEST(ReaderTest, DashesAloneGiveANullRoot) {
  auto doc = ParseFirst("---\n");
  // A document must be present: this separates a null root from a text without documents, where
  // the inner optional is empty.
  ASSERT_TRUE(doc && *doc);
  EXPECT_TRUE((*doc)->IsNull());
}

TEST(ReaderTest, Faults) {
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'f'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
              prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
              ", *" + prev + "]\n";
  }
  struct Case {
    std::string name;
    std::string src;
    std::string want;
  };
  const Case cases[] = {
      {"duplicate key", "a: 1\nb: 2\na: 3\n",
       R"(line 3: mapping key "a" already defined at line 1)"},
      {"duplicate key in a flow mapping", "{a: 1, \"a\": 2}\n",
       R"(line 1: mapping key "a" already defined at line 1)"},
      {"keys that differ only in quoting", "'a': 1\nb: 2\na: 3\n",
       R"(line 3: mapping key "a" already defined at line 1)"},
      {"a key written again through an alias", "x: &k a\na: 1\n*k : 2\n",
       R"(line 3: mapping key "a" already defined at line 2)"},
      {"duplicate key in a nested mapping", "x:\n  k: 1\ny:\n  k: 1\n  z: 2\n  k: 3\n",
       R"(line 6: mapping key "k" already defined at line 4)"},
      {"bad indentation", "a: 1\n b: 2\n",
       "line 2: mapping values are not allowed in this context"},
      {"unclosed flow list", "a: [1, 2\nb: 3\n", "line 2: did not find expected ',' or ']'"},
      {"a key where a list item belongs", "- a\nb: c\n",
       "line 2: did not find expected '-' indicator"},
      {"tab indentation", "a:\n\t- x\n",
       "line 2: found a tab character that cannot start any token — indent and separate with "
       "blanks"},
      {"tab before a flow list", "a: 1\nb:\n\t[x, y]\n",
       "line 3: found a tab character that cannot start any token — indent and separate with "
       "blanks"},
      {"no tab", "a: 1\n@b\n", "line 2: found character that cannot start any token"},
      {"unclosed quote", "a: 1\nb: \"x\n", "line 3: found unexpected end of stream"},
      {"not UTF-8", "a: 1\nb: 2\nc: \xff\n", "line 3: invalid leading UTF-8 octet"},
      {"a control character", "a: \x01\n", "line 1: control characters are not allowed"},
      {"unknown alias", "a: 1\nb: *nope\n", R"(line 2: unknown alias "nope")"},
      {"an alias inside its own anchor", "a: &r [1, *r]\n",
       R"(line 1: alias "r" refers to a node that holds it)"},
      {"alias expansion bound", laughs, "line 5: too many alias expansions"},
      {"nesting bound", std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'),
       "line 1: nesting deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    Reader r(c.src);
    auto first = r.Next();
    ASSERT_FALSE(first.has_value()) << c.name;
    EXPECT_EQ(first.error().message(), c.want) << c.name;
    EXPECT_TRUE(first.error().Is(errors::Code::kInvalid)) << c.name;
    // A second call must give the same message again, so a caller that goes on after a fault
    // cannot receive a later document or a different fault.
    auto again = r.Next();
    ASSERT_FALSE(again.has_value()) << c.name;
    EXPECT_EQ(again.error().message(), c.want) << c.name << ": a fault stays";
  }
}

TEST(ReaderTest, AnchorsDoNotCrossDocuments) {
  Reader r("a: &x 1\n---\nb: *x\n");
  // The first document reads normally; the unknown alias shows only when the second is asked for.
  // Its line, 3, counts from the start of the whole text and not from the --- marker.
  ASSERT_TRUE(r.Next().has_value());
  auto second = r.Next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), R"(line 3: unknown alias "x")");
}

TEST(ReaderTest, AliasesWithinTheBoundExpand) {
  std::string src = "base: &b {k: [1, 2, 3]}\n";
  // One copy of the base value has 6 nodes: mapping, key, list and three numbers. Fifty copies
  // make 300, far fewer than the expansion tests need to reach the bound.
  for (int i = 0; i < 50; ++i) src += "c" + std::to_string(i) + ": *b\n";
  auto doc = ParseFirst(src);
  ASSERT_TRUE(doc && *doc) << (doc ? "" : doc.error().message());
  ASSERT_EQ((*doc)->entries.size(), 51u);
  const Node* last = (*doc)->Find("c49");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->line, 51);
  ASSERT_NE(last->Find("k"), nullptr);
  EXPECT_EQ(last->Find("k")->items.size(), 3u);
}

// Anchors nested deep over a large tree cost no copy per level, and an
// anchored node too large to keep is refused only when an alias uses it.
TEST(ReaderTest, LargeAnchoredTreesStayCheap) {
  std::string src;
  const int levels = 55;  // 110055 nodes in all, past the bound
  for (int i = 0; i < levels; ++i) {
    // Level i indents its name by 2i blanks and its keys by 2i + 2, the column where the next
    // level's name then stands. So l1 is one more key beside k0 to k1999 of l0, each anchor holds
    // all deeper levels, and the root has a single entry.
    std::string pad(static_cast<std::size_t>(2 * i), ' ');
    src += pad + "l" + std::to_string(i) + ": &a" + std::to_string(i) + "\n";
    for (int j = 0; j < 2000; ++j) src += pad + "  k" + std::to_string(j) + ": v\n";
  }
  auto doc = ParseFirst(src);
  ASSERT_TRUE(doc && *doc) << (doc ? "" : doc.error().message());
  EXPECT_EQ((*doc)->entries.size(), 1u);

  auto used = ParseFirst(src + "alias: *a0\n");
  ASSERT_FALSE(used.has_value());
  EXPECT_EQ(used.error().message(),
            "line " + std::to_string(levels * 2001 + 1) + ": too many alias expansions");
}

// A long text counts by its bytes: few aliases of it are refused before
// they copy it past the bound, and nested anchors over it keep no copy per
// level beyond the bound.
TEST(ReaderTest, AliasesOfLongTextsAreBoundedByBytes) {
  const std::string text(1 << 20, 'x');
  // The division rounds down, so this many copies fit within the bound and one more must pass it,
  // whatever the bound is.
  const int copies = static_cast<int>(kMaxAliasBytes / text.size());
  struct Case {
    std::string name;
    std::string src;
    std::string want;  // the fault, empty when the text reads
  };
  std::string within = "a: &t " + text + "\nb:\n";
  for (int i = 0; i < copies; ++i) within += "  - *t\n";
  // Forty lists, each the only item of the one outside it, every one anchored and all around the
  // same 1 MiB text. Keeping a copy for each anchor would cost 40 MiB for this single text.
  std::string nested = "a: ";
  for (int i = 0; i < 40; ++i) nested += "&n" + std::to_string(i) + " [";
  nested += text + std::string(40, ']') + "\n";
  const Case cases[] = {
      {"copies up to the bound", within, ""},
      {"one copy past the bound", within + "  - *t\n",
       "line " + std::to_string(copies + 3) + ": too many alias expansions"},
      {"nested anchors read", nested, ""},
      {"an alias of an anchor too large to keep", nested + "b: *n0\n",
       "line 2: too many alias expansions"},
  };
  for (const Case& c : cases) {
    auto doc = ParseFirst(c.src);
    EXPECT_EQ(doc ? "" : doc.error().message(), c.want) << c.name;
  }
}

TEST(NodeTest, IsNullAndFind) {
  struct Case {
    std::string value;
    bool null;
  };
  // A plain scalar is null only when empty or in one of the four listed spellings, so nULL is
  // text. Quotes make it text even when empty, and a tag outweighs the spelling both ways: "!!null
  // x" is null, "!!str null" is not.
  const Case cases[] = {
      {"", true},      {"~", true},           {"null", true},   {"Null", true},
      {"NULL", true},  {"!!null x", true},    {"nULL", false},  {"'null'", false},
      {"\"\"", false}, {"!!str null", false}, {"!!str", false}, {"0", false},
      {"[]", false},   {"{}", false},         {"none", false},
  };
  for (const Case& c : cases) {
    // The key after it shows that an empty value does not take in the next line.
    auto doc = ParseFirst("k: " + c.value + "\nother: 1\n");
    ASSERT_TRUE(doc && *doc) << c.value;
    const Node* v = (*doc)->Find("k");
    ASSERT_NE(v, nullptr) << c.value;
    EXPECT_EQ(v->IsNull(), c.null) << c.value;
    EXPECT_EQ((*doc)->Find("missing"), nullptr);
    EXPECT_EQ(v->Find("k"), nullptr) << "a non-mapping finds nothing";
  }
}

// Random bytes and damaged YAML never crash the reader, and whatever it
// gives has places inside the text.
TEST(ReaderTest, HostileInputNeverCrashes) {
  const std::string seed =
      "a: &x [1, {b: \"c\\n\", d: 'e'}]\nf: *x\ng: |\n  h\n- i\n? j\n: k\n--- !!str\n%TAG ! x\n";
  // Mostly characters that mean something in YAML, along with a control character and bytes beyond
  // ASCII. \xc3 and \xa9 form é when they meet in that order and are invalid UTF-8 when they stand
  // alone, while \xff is invalid everywhere.
  const std::string alphabet = "-:?[]{},&*!|>'\"%@`# \n\t\r\\abc01~.\x01\xc3\xa9\xff";
  // The generator has a fixed seed and is used through % and not through a distribution, so every
  // platform gets the same sequence of numbers and a failure can be repeated.
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string src;
    // Even rounds build up to 63 random bytes; odd rounds make one to six edits to the seed, so
    // that more of them get past the first tokens.
    if (iter % 2 == 0) {
      int n = static_cast<int>(rng() % 64);
      for (int i = 0; i < n; ++i) src += alphabet[rng() % alphabet.size()];
    } else {
      src = seed;
      for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) {
        // Edits replace or insert a byte and do not remove any, so the text is not empty and the
        // remainder is defined.
        std::size_t at = rng() % src.size();
        if (rng() % 2) {
          src[at] = alphabet[rng() % alphabet.size()];
        } else {
          src.insert(at, 1, alphabet[rng() % alphabet.size()]);
        }
      }
    }
    Reader r(src);
    for (int docs = 0; docs < 20; ++docs) {
      auto doc = r.Next();
      if (!doc) {
        EXPECT_TRUE(doc.error().message().starts_with("line ")) << doc.error().message();
        break;
      }
      if (!*doc) break;
      // Walks the tree with a list of pending nodes instead of recursion. The pointers lead into
      // doc, which lives until the end of this round.
      std::vector<const Node*> todo = {&**doc};
      while (!todo.empty()) {
        const Node* n = todo.back();
        todo.pop_back();
        ASSERT_LE(n->start_offset, n->end_offset);
        ASSERT_LE(n->end_offset, src.size());
        ASSERT_GE(n->line, 1);
        for (const Node& i : n->items) todo.push_back(&i);
        for (const Entry& e : n->entries) {
          todo.push_back(&e.key);
          todo.push_back(&e.value);
        }
      }
    }
  }
}

// Every document of a text, flattened, then its fault if any, with each
// document's line: what a reading gives, to compare two readings.
std::vector<std::string> Documents(std::string_view src, int max_nodes, bool set_aside) {
  Reader r(src, max_nodes, set_aside);
  std::vector<std::string> out;
  for (;;) {
    auto doc = r.Next();
    if (!doc) {
      // Documents read before the fault stay in the result, so comparing two readings also shows
      // whether the fault came after the same document.
      out.push_back("fault " + doc.error().message());
      return out;
    }
    if (!*doc) return out;
    out.push_back("document at line " + std::to_string(r.document_line()));
    Flatten(**doc, "", src, &out);
  }
}

// n items of plain text, one a line, their "-" after `indent` blanks.
std::string Items(int n, int indent, std::string_view prefix = "/p/") {
  // For example, Items(2, 2) gives "  - /p/0\n  - /p/1\n". The number at the end makes each item
  // different, so a lost, doubled or shifted line shows up in the comparison.
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += std::string(static_cast<std::size_t>(indent), ' ') + "- " + std::string(prefix) +
           std::to_string(i) + "\n";
  }
  return out;
}

// Long lists of plain text have their inner lines read without libyaml; the
// trees, places, document lines and faults are the same as when libyaml
// reads every line, also where such lines stand in no list at all.
TEST(ReaderTest, LongListsReadAsLibyamlReadsThem) {
  struct Case {
    const char* name;
    std::string text;
    int max_nodes = kMaxNodes;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // The runs of 300 and more lines are there to be set aside, with breaks in odd places. In the
  // literal, folded, quoted and plain texts the same lines are text and no items, and under mixed
  // indentation the deeper lines continue the last item's text. The last case passes its bound
  // inside the run: mapping, key, list and 397 items make 400 nodes, and the next item is one too
  // many.
  const Case cases[] = {
      {"a list under a key", "rule: x\nexcept_paths:\n" + Items(300, 2) + "ban: exploit\n"},
      {"a list at its key's column", "k:\n" + Items(300, 0) + "z: 1\n"},
      {"a list at the end without a line break", "k:\n" + Items(300, 2) + "  - last"},
      {"the root list", Items(1000, 0)},
      {"two lists, the second deeper", "a:\n" + Items(300, 2) + "b:\n  c:\n" + Items(500, 4, "x ")},
      {"items of many forms", "k:\n" + Items(150, 2, "^/media/(a|b)\\.[0-9]{8}$ ") +
                                  "  - a #c\n  - x: y\n  - 'q'\n  - \"d\"\n  - ~\n  - \n" +
                                  Items(150, 2, "(?:x)? ") + "  - :z\n" + Items(300, 2, "null")},
      {"a comment and a blank line in the list",
       "k:\n" + Items(300, 2) + "  # note\n" + Items(300, 2) + "\n" + Items(300, 2)},
      {"crlf lines", [] {
         std::string t = "k:\n" + Items(300, 2);
         // After the insertion the line feed is at at + 1, so the search goes on from at + 2; a
         // smaller step would find the same line feed again and not end.
         for (std::size_t at = 0; (at = t.find('\n', at)) != std::string::npos; at += 2)
           t.insert(at, "\r");
         return t;
       }()},
      {"after a byte-order mark and text beyond ASCII",
       bom + "name: caf\xC3\xA9\nk:\n" + Items(300, 2) + "after: \xC3\xA9t\xC3\xA9\n"},
      {"documents after the list",
       "k:\n" + Items(300, 2) + "---\nk:\n" + Items(300, 2) + "...\n--- x\n"},
      {"an anchored list and its alias", "a: &l\n" + Items(300, 2) + "b: *l\n"},
      {"a tagged list", "a: !!seq\n" + Items(300, 2)},
      {"in a literal text", "t: |\n" + Items(300, 2) + "u: 1\n"},
      {"in a folded text", "t: >-\n" + Items(300, 4) + "u: 1\n"},
      {"in a quoted text", "t: \"start\n" + Items(300, 2) + "  end\"\n"},
      {"continuing a plain text", "t: start\n" + Items(300, 2) + "u: 1\n"},
      {"in a flow list", "t: [\n" + Items(300, 2) + "]\n"},
      {"a list of lists", "- - a\n" + Items(300, 2)},
      {"mixed indentation", "k:\n" + Items(300, 2) + Items(300, 3)},
      {"a key twice after the list", "a:\n" + Items(300, 2) + "a: 2\n"},
      {"a syntax fault after the list", "a:\n" + Items(300, 2) + "b: [\n"},
      {"a fault in the second document", "a: 1\n---\na:\n" + Items(300, 2) + "a: 2\n"},
      {"more nodes than the bound", "a:\n" + Items(600, 2), 400},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> read = Documents(c.text, c.max_nodes, false);
    const std::vector<std::string> set_aside = Documents(c.text, c.max_nodes, true);
    EXPECT_EQ(set_aside, read) << c.name;
    // Two empty results would also be equal. Every text here gives at least one document or a
    // fault, so an empty reading means that nothing was compared.
    EXPECT_FALSE(read.empty()) << c.name;
  }
  // And what the list holds, for one of them.
  const std::string text = "k:\n" + Items(300, 2) + "z: 1\n";
  auto doc = ParseFirst(text);
  ASSERT_TRUE(doc && *doc);
  const Node* k = (*doc)->Find("k");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->items.size(), 300u);
  EXPECT_EQ(k->items[150].value, "/p/150");
  EXPECT_EQ(k->items[150].line, 152);
  EXPECT_EQ((*doc)->Find("z")->line, 302);
}

}  // namespace
}  // namespace korvantile::yaml
