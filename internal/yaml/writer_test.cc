/*
 * Checks the writer from two sides: the exact text or error message it gives, and what the YAML
 * reader makes of that text. Tables of short call chains cover quoting, layout, misuse and nesting
 * depth. The other tests pass awkward texts as keys, values, list items and comments, parse the
 * output and look for exactly the entries written. Finished and ExpectRoundTrip hold the shared
 * steps, and the round trips compare by index, so they rely on the reader keeping entries in
 * written order.
 */
#include "internal/yaml/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/text/quote.h"
#include "internal/yaml/reader.h"

namespace korvantile::yaml {
namespace {

// Texts from outside that must not change the shape of the file.
const std::vector<std::string> kHostile = {
    "a: b",
    "x\ny: z",
    "\"",
    "#c",
    "on",
    "",
    "  lead",
    "trail ",
    "é—ü 日本",
    "- item",
    "{a: 1}",
    "[1, 2]",
    "a #b",
    "key:",
    "~",
    "null",
    "Yes",
    "N",
    "1",
    "-1.5",
    "0x1f",
    "1e3",
    ".inf",
    ".NaN",
    "1:30",
    "...",
    "---",
    "<<",
    "&anchor",
    "*alias",
    "!tag",
    "%dir",
    "@x",
    "`x`",
    "|",
    ">",
    "'q'",
    "?",
    "back\\slash",
    "tab\there",
    "\x01\x7f",
    "\r\n",
    "\xc2\x85 nel",
    "\xe2\x80\xa8ls",
    "\xef\xbb\xbf"
    "bom",
    std::string("a\0b", 3),
    "2026-08-14T18:00:00Z",
    "x\n---\ny: 1",
    "ends with backslash\\",
    "=",
    ".",
    "+.",
    "._5",
    "# c\rk: v",
};

// Many cases show where a rule stops: "a:b" is plain but "a: b" is not, "null1" is plain but
// "NULL" is not. ".config" stays plain because its n is no number character, whereas "._5" has
// nothing but number characters.
TEST(QuoteIfNeededTest, PlainWhenSafeElseQuoted) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"a b", "a b"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"10m", "10m"},
      {"5/10m", "5/10m"},
      {"12.5%", "12.5%"},
      {"5m0s", "5m0s"},
      {"http://x:80/p?q", "http://x:80/p?q"},
      {"FR, MA", "FR, MA"},
      {"null1", "null1"},
      {"x]", "x]"},
      {"back\\slash", "back\\slash"},
      {"é日本", "é日本"},
      {"", R"("")"},
      {" lead", R"(" lead")"},
      {"trail ", R"("trail ")"},
      {"a: b", R"("a: b")"},
      {"key:", R"("key:")"},
      {"a #b", R"("a #b")"},
      {"#c", R"("#c")"},
      {"- item", R"("- item")"},
      {"{a: 1}", R"("{a: 1}")"},
      {"[x", R"("[x")"},
      {"'q'", R"("'q'")"},
      {"\"", R"("\"")"},
      {"x\ny", R"("x\ny")"},
      {"tab\tin", R"("tab\tin")"},
      {"\x01\x1b\x7f", R"("\x01\e\x7F")"},
      {"\xc2\x85", R"("\x85")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\uFEFF")"},
      {"\xff", R"("\xFF")"},
      {"on", R"("on")"},
      {"OFF", R"("OFF")"},
      {"y", R"("y")"},
      {"No", R"("No")"},
      {"NULL", R"("NULL")"},
      {"~", R"("~")"},
      {"1", R"("1")"},
      {"1.5", R"("1.5")"},
      {"+1", R"("+1")"},
      {"0x1f", R"("0x1f")"},
      {"1e3", R"("1e3")"},
      {".inf", R"(".inf")"},
      {"-.Inf", R"("-.Inf")"},
      {".nan", R"(".nan")"},
      {"1:30", R"("1:30")"},
      {"1.2.3.4", R"("1.2.3.4")"},
      {"2026-08-14", R"("2026-08-14")"},
      {"...", R"("...")"},
      {"<<", R"("<<")"},
      {"=", R"("=")"},
      {".", R"(".")"},
      {"+.", R"("+.")"},
      {"._5", R"("._5")"},
      {"1_000", R"("1_000")"},
      {"0b1010", R"("0b1010")"},
      {"190:20:30.15", R"("190:20:30.15")"},
      {".config", ".config"},
      {"a=b", "a=b"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIfNeeded(c.in), c.want) << c.in;
}

std::string Finished(Writer& w) {
  auto out = w.Finish();
  // EXPECT rather than ASSERT, which returns without a value and so compiles only in void
  // functions. After a fault the caller goes on with an empty text.
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

TEST(WriterTest, Layout) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> build;
    std::string want;
    int indent = 2;
  };
  const Case cases[] = {
      {"a flat mapping with a comment",
       [](Writer& w) {
         // No root exists yet, so the lines start at column 0. The blank line in the middle
         // becomes a bare "#" with no blank after it.
         w.Comment("first line\n\nthird line");
         // Scalar("on") is a text and needs quotes to stay one; Bool(false) is meant to read as a
         // boolean and goes out plain.
         w.Key("state").Scalar("on").Key("level").Scalar("strict").Key("offer_fleet").Bool(false);
         // Int writes -50 plain, whereas Scalar("-50") would be quoted for its leading dash.
         w.Key("fleet_batch").Int(-50).Key("heard_at").Scalar("2026-08-14T18:00:00Z");
       },
       "# first line\n#\n# third line\nstate: \"on\"\nlevel: strict\noffer_fleet: "
       "false\nfleet_batch: -50\n"
       "heard_at: \"2026-08-14T18:00:00Z\"\n"},
      {"nested mappings, lists of scalars and of mappings, empty ones",
       [](Writer& w) {
         w.Key("agent").BeginMapping().Key("mode").Scalar("local").Key("logs").BeginSequence();
         // The columns add up level by level: the keys of "agent" sit at 2, the list items at 4,
         // an item's keys at 6 and the port numbers at 8.
         w.BeginMapping()
             .Key("path")
             .Scalar("/var/log/auth.log")
             .Key("ports")
             .BeginSequence()
             .Int(22)
             .Int(2222);
         w.EndSequence().EndMapping();
         w.BeginMapping().Key("journal").Scalar("sshd").EndMapping();
         w.EndSequence()
             .Key("empty")
             .BeginMapping()
             .EndMapping()
             .Key("none")
             .BeginSequence()
             .EndSequence();
         w.EndMapping();
         // The inner list starts on the line of the outer dash, as "- - a", and its second item
         // lines up below at column 4.
         w.Key("matrix").BeginSequence().BeginSequence().Scalar("a").Scalar("b").EndSequence();
         w.BeginSequence().EndSequence().BeginMapping().EndMapping().EndSequence();
       },
       "agent:\n  mode: local\n  logs:\n    - path: /var/log/auth.log\n      ports:\n        - "
       "22\n        - 2222\n"
       "    - journal: sshd\n  empty: {}\n  none: []\nmatrix:\n  - - a\n    - b\n  - []\n  - {}\n"},
      {"a list at the top, indent 4",
       [](Writer& w) {
         // The indent of 4 applies below keys, not below dashes: the item's keys sit at column 2,
         // the width of "- ", and "by" at 2 + 4 = 6.
         w.BeginSequence()
             .BeginMapping()
             .Key("origin")
             .Scalar("203.0.113.9")
             .Key("note")
             .BeginMapping();
         w.Key("by")
             .Scalar("tavrik")
             .EndMapping()
             .Key("paths")
             .BeginSequence()
             .Scalar("/a")
             .EndSequence();
         w.EndMapping().Scalar("plain").EndSequence();
       },
       "- origin: \"203.0.113.9\"\n  note:\n      by: tavrik\n  paths:\n      - /a\n- plain\n", 4},
      {"comments inside collections",
       [](Writer& w) {
         // The comment is the first thing inside the mapping, so it is what brings out the pending
         // "hook:" line.
         w.Key("hook").BeginMapping().Comment("where").Key("url").Scalar("x").EndMapping();
         // The comment has already ended the line of "quiet:", so {} has to stand on its own line
         // below.
         w.Key("quiet").BeginMapping().Comment("nothing yet").EndMapping();
         // In a list item the comment takes the place beside the dash, and the key moves to the
         // next line at the item's column, 4.
         w.Key("list")
             .BeginSequence()
             .BeginMapping()
             .Comment("item")
             .Key("a")
             .Int(1)
             .EndMapping()
             .EndSequence();
       },
       "hook:\n  # where\n  url: x\nquiet:\n  # nothing yet\n  {}\nlist:\n  - # item\n    a: 1\n"},
      {"nothing written", [](Writer&) {}, ""},
      {"an explicit empty root", [](Writer& w) { w.BeginMapping().EndMapping(); }, "{}\n"},
  };
  for (const Case& c : cases) {
    Writer w(c.indent);
    c.build(w);
    std::string out = Finished(w);
    EXPECT_EQ(out, c.want) << c.name;
    // The expected text could itself be bad YAML, so the reader has to accept it as well, the
    // empty output of an unused Writer included.
    EXPECT_TRUE(ParseFirst(out).has_value()) << c.name << ":\n" << out;
  }
}

// Uses the calls of the layout case with comments but judges the parsed tree: "quiet" must still
// be an empty mapping, not null.
TEST(WriterTest, CommentsReadBackAsNothing) {
  Writer w;
  w.Key("hook").BeginMapping().Comment("where").Key("url").Scalar("x").EndMapping();
  w.Key("quiet").BeginMapping().Comment("nothing yet").EndMapping();
  w.Key("list")
      .BeginSequence()
      .BeginMapping()
      .Comment("item")
      .Key("a")
      .Int(1)
      .EndMapping()
      .EndSequence();
  auto doc = ParseFirst(Finished(w));
  // Two layers are checked before **doc is read: that parsing succeeded, and that it gave a
  // document.
  ASSERT_TRUE(doc && *doc);
  const Node& root = **doc;
  ASSERT_NE(root.Find("hook"), nullptr);
  ASSERT_NE(root.Find("hook")->Find("url"), nullptr);
  EXPECT_EQ(root.Find("hook")->Find("url")->value, "x");
  ASSERT_NE(root.Find("quiet"), nullptr);
  EXPECT_TRUE(root.Find("quiet")->IsMapping());
  EXPECT_TRUE(root.Find("quiet")->entries.empty());
  ASSERT_NE(root.Find("list"), nullptr);
  ASSERT_EQ(root.Find("list")->items.size(), 1u);
  EXPECT_EQ(root.Find("list")->items[0].Find("a")->value, "1");
}

// A comment from outside holding any line break or control character stays
// a comment: the text reads back as the keys written, and nothing else.
TEST(WriterTest, HostileCommentsStayComments) {
  // The first six put "b: ..." after a line break, where it would become a key if the comment
  // ended there. Some literals are split because a hex escape such as \x85 would otherwise take in
  // the b that follows.
  const std::vector<std::string> comments = {
      "a\nb: 1",
      "a\rb: 2",
      "a\r\nb: 3",
      "a\xc2\x85"
      "b: 4",
      "a\xe2\x80\xa8"
      "b: 5",
      "a\xe2\x80\xa9"
      "b: 6",
      "ctl \x01\x7f\x1b end",
      "bom \xef\xbb\xbf",
      "tab\there \"q\" \\",
      "\n\n",
  };
  for (const std::string& c : comments) {
    Writer w;
    // The comment goes in twice: at the top before a root exists, and inside "k", where every
    // further line needs its own indentation and "#".
    w.Comment(c).Key("k").BeginMapping().Comment(c).Key("v").Scalar("x").EndMapping();
    std::string out = Finished(w);
    auto doc = ParseFirst(out);
    ASSERT_TRUE(doc.has_value()) << text::Quote(c) << ": " << doc.error().message() << "\n" << out;
    ASSERT_TRUE(doc->has_value()) << text::Quote(c);
    const Node& root = **doc;
    // A leaked "b" would be a second entry here, or one beside "v" in the nested count below.
    ASSERT_EQ(root.entries.size(), 1u) << out;
    ASSERT_NE(root.Find("k"), nullptr) << out;
    ASSERT_EQ(root.Find("k")->entries.size(), 1u) << out;
    EXPECT_EQ(root.Find("k")->Find("v")->value, "x");
  }
}

// Writes each text as a key, as a value, as a list item and inside a list of
// mappings, and expects exactly those texts, and nothing else, back.
void ExpectRoundTrip(const std::vector<std::string>& texts) {
  // The texts must be distinct, valid UTF-8 and within the key limit, because each one also serves
  // as a key and the Writer refuses any other.
  Writer w;
  w.Key("values").BeginMapping();
  for (std::size_t i = 0; i < texts.size(); ++i) w.Key("k" + std::to_string(i)).Scalar(texts[i]);
  w.EndMapping().Key("keys").BeginMapping();
  // The texts are now the keys and their indexes the values, so entry i has to read back as i.
  for (std::size_t i = 0; i < texts.size(); ++i) w.Key(texts[i]).Int(static_cast<std::int64_t>(i));
  w.EndMapping().Key("items").BeginSequence();
  for (const std::string& t : texts) w.Scalar(t);
  w.EndSequence().Key("records").BeginSequence();
  for (const std::string& t : texts) w.BeginMapping().Key(t).Scalar(t).EndMapping();
  w.EndSequence();
  std::string out = Finished(w);
  auto doc = ParseFirst(out);
  ASSERT_TRUE(doc.has_value()) << doc.error().message() << "\n" << out;
  ASSERT_TRUE(doc->has_value());
  const Node& root = **doc;
  // A text that broke out of its scalar could add an entry here; the size checks below look for
  // the same one level down. They are ASSERTs because the loop indexes by position.
  ASSERT_EQ(root.entries.size(), 4u) << out;
  const Node& values = root.entries[0].value;
  const Node& keys = root.entries[1].value;
  const Node& items = root.entries[2].value;
  const Node& records = root.entries[3].value;
  ASSERT_EQ(values.entries.size(), texts.size()) << out;
  ASSERT_EQ(keys.entries.size(), texts.size()) << out;
  ASSERT_EQ(items.items.size(), texts.size()) << out;
  ASSERT_EQ(records.items.size(), texts.size()) << out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    EXPECT_EQ(values.entries[i].key.value, "k" + std::to_string(i));
    EXPECT_EQ(values.entries[i].value.value, t) << out;
    // Tests the kind as well as the text: written plain, an empty text or "~" would read as null.
    EXPECT_FALSE(values.entries[i].value.IsNull()) << t;
    EXPECT_EQ(keys.entries[i].key.value, t) << out;
    EXPECT_EQ(keys.entries[i].value.value, std::to_string(i));
    EXPECT_EQ(items.items[i].value, t);
    ASSERT_EQ(records.items[i].entries.size(), 1u) << t;
    EXPECT_EQ(records.items[i].entries[0].key.value, t);
    EXPECT_EQ(records.items[i].entries[0].value.value, t);
  }
}

TEST(WriterTest, HostileTextsReadBackUnchanged) { ExpectRoundTrip(kHostile); }

// Makes up to 400 texts of 0 to 7 pieces. The pieces mix indicators, blanks, line breaks and
// characters that can join into words or numbers, such as "n" or "0x1". Each piece is valid UTF-8
// by itself, so every mix of them is too.
TEST(WriterTest, RandomTextsReadBackUnchanged) {
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           "0",
                                           "1",
                                           ".",
                                           "-",
                                           ":",
                                           " ",
                                           "#",
                                           "\n",
                                           "\t",
                                           "\"",
                                           "'",
                                           "\\",
                                           "[",
                                           "}",
                                           ",",
                                           "&",
                                           "*",
                                           "!",
                                           "|",
                                           ">",
                                           "%",
                                           "@",
                                           "`",
                                           "?",
                                           "~",
                                           "é",
                                           "\xe2\x80\xa8",
                                           "\xc2\x85",
                                           "\x01",
                                           "\r",
                                           "e",
                                           "x",
                                           "n"};
  // With a fixed seed mt19937 gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    std::string t;
    for (int n = static_cast<int>(rng() % 8); n > 0; --n) t += pieces[rng() % pieces.size()];
    // Short texts do repeat, and a repeated one would fail as a key written twice.
    if (std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
  }
  ExpectRoundTrip(texts);
}

TEST(WriterTest, TheLongestKeysReadBack) {
  // Each is exactly 1024 characters as written: 1024 plain letters; 1020 letters, two for the
  // escaped line break and two quotes; and é with 1023 letters, which is 1025 bytes. A limit
  // counted in bytes would refuse the last.
  const std::vector<std::string> keys = {std::string(1024, 'k'), std::string(1020, 'k') + "\n",
                                         "é" + std::string(1023, 'k')};
  ExpectRoundTrip(keys);
}

// The calls in a chain report nothing themselves; the fault shows up at Finish. Each case
// therefore runs its whole chain and then compares the message and the code.
TEST(WriterTest, Misuse) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> build;
    std::string want;
  };
  const Case cases[] = {
      {"a scalar at the top", [](Writer& w) { w.Scalar("x"); },
       "yaml writer: a scalar outside any mapping or list"},
      {"two keys in a row", [](Writer& w) { w.Key("a").Key("b"); },
       R"(yaml writer: key "a" has no value)"},
      {"a key left without value", [](Writer& w) { w.Key("a"); },
       R"(yaml writer: key "a" has no value)"},
      {"a key twice", [](Writer& w) { w.Key("a").Int(1).Key("a").Int(2); },
       R"(yaml writer: key "a" written twice)"},
      {"a key in a list", [](Writer& w) { w.BeginSequence().Key("a"); },
       R"(yaml writer: key "a" inside a list)"},
      {"a value without a key", [](Writer& w) { w.BeginMapping().Scalar("x"); },
       "yaml writer: a value without a key"},
      {"a collection without a key", [](Writer& w) { w.BeginMapping().BeginSequence(); },
       "yaml writer: a value without a key"},
      {"mismatched end", [](Writer& w) { w.BeginMapping().EndSequence(); },
       "yaml writer: EndSequence without its BeginSequence"},
      {"ending the implicit root", [](Writer& w) { w.Key("a").Int(1).EndMapping(); },
       "yaml writer: EndMapping without its BeginMapping"},
      {"left open", [](Writer& w) { w.Key("a").BeginSequence(); },
       "yaml writer: a mapping or list left open"},
      {"a second root", [](Writer& w) { w.BeginSequence().EndSequence().BeginMapping(); },
       "yaml writer: a second root"},
      {"text not UTF-8", [](Writer& w) { w.Key("a").Scalar("ok\xff"); },
       R"(yaml writer: "ok\xff" is not valid UTF-8)"},
      {"a key not UTF-8", [](Writer& w) { w.Key("\xc3"); },
       R"(yaml writer: "\xc3" is not valid UTF-8)"},
      {"a key too long to read back",
       [](Writer& w) { w.Key(std::string(1023, 'k') + "\n").Int(1); },
       "yaml writer: a key of 1027 characters (YAML keys hold at most 1024)"},
      {"a comment between key and value", [](Writer& w) { w.Key("a").Comment("c"); },
       "yaml writer: a comment between a key and its value"},
      {"nesting far deeper than the reader accepts",
       [](Writer& w) {
         // The first 1000 calls each add a level and the next one is the misuse. The rest, and the
         // Int below, return at once, so the frame stack grows no further.
         for (int i = 0; i < 50000; ++i) w.BeginSequence();
         w.Int(1);
       },
       "yaml writer: nesting deeper than 1000 levels"},
      {"the first misuse is the one reported", [](Writer& w) { w.Scalar("x").Key("a").Key("b"); },
       "yaml writer: a scalar outside any mapping or list"},
  };
  for (const Case& c : cases) {
    Writer w;
    c.build(w);
    auto out = w.Finish();
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
    EXPECT_TRUE(out.error().Is(errors::Code::kInvalid)) << c.name;
  }
}

// The writer refuses the first level the reader would refuse, so whatever it
// writes reads back.
TEST(WriterTest, NestingStopsWhereTheReaderStops) {
  struct Case {
    std::string name;
    bool implicit_root;  // opened by Key() rather than BeginMapping()
    int levels;          // collections, the root included
    bool written;
  };
  const Case cases[] = {
      {"the deepest lists", false, kMaxDepth, true},
      {"one list deeper", false, kMaxDepth + 1, false},
      {"the deepest under a key at the top", true, kMaxDepth, true},
      {"one deeper under a key at the top", true, kMaxDepth + 1, false},
  };
  for (const Case& c : cases) {
    Writer w;
    // Starts at 1 for the root, which both branches open; Key() also leaves a key waiting, and the
    // first list becomes its value.
    int opened = 1;
    if (c.implicit_root) {
      w.Key("k");
    } else {
      w.BeginSequence();
    }
    // With kMaxDepth + 1 levels, the last of these calls is the one refused, and the calls after
    // it do nothing.
    for (; opened < c.levels; ++opened) w.BeginSequence();
    w.Int(1);
    // The implicit root takes no End call, so that case makes one call fewer.
    for (int i = c.implicit_root ? 1 : 0; i < c.levels; ++i) w.EndSequence();
    auto out = w.Finish();
    ASSERT_EQ(out.has_value(), c.written) << c.name;
    if (!out) continue;
    auto doc = ParseFirst(*out);
    EXPECT_TRUE(doc.has_value()) << c.name << ": " << doc.error().message();
  }
}

}  // namespace
}  // namespace korvantile::yaml
