/*
 * Parses small YAML texts and decodes them, checking both the values stored and the exact fault
 * messages with their lines. Settings and Hook are records that bind their fields through
 * MappingDecoder, while Seconds decodes itself and returns an error for text it refuses. Parse
 * supplies the node tree for whole records; One wraps a single value under a key and returns
 * either the decoded value or the first message. Each decoding gets a new Decoder, since faults
 * and a fatal error stay in it.
 */
#include "internal/yaml/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/text/quote.h"
#include "internal/yaml/reader.h"

namespace korvantile::yaml {
namespace {

// A value type that refuses what it cannot read, as the configuration's
// durations do: "<digits>s" only.
struct Seconds {
  std::int64_t n = 0;
  errors::Status DecodeYAML(const Node& node) {
    std::string_view v = node.value;
    // The size check comes before back(), which must not be called on empty text, and also refuses
    // a lone "s". A list has an empty value, so its refusal quotes "".
    bool ok = node.IsScalar() && v.size() > 1 && v.back() == 's' &&
              v.substr(0, v.size() - 1).find_first_not_of("0123456789") == std::string_view::npos;
    if (!ok)
      return errors::Fail("line " + std::to_string(node.line) + ": invalid duration " +
                          text::Quote(v));
    n = std::stoll(std::string(v.substr(0, v.size() - 1)));
    return {};
  }
};

struct Hook {
  std::string url;
  std::uint16_t port = 0;
  // Faults go to the caller's Decoder, so those of nested hooks join the list of the whole text.
  // Unknown keys are refused here even when the enclosing Settings is lenient.
  void DecodeRecord(const Node& node, Decoder& d) {
    MappingDecoder(node, d).Field("url", &url).Field("port", &port).Run();
  }
};

// Between them the fields reach each branch of Decode: text, boolean, integers, port, floating
// point, list, map, optional, a self-decoding type and nested records.
struct Settings {
  std::string name;
  bool enabled = false;
  int count = 0;
  std::int64_t big = 0;
  std::uint16_t port = 0;
  double share = 0;
  std::vector<std::string> words;
  std::map<std::string, int> table;
  std::optional<int> limit;
  Seconds every;
  std::vector<Hook> hooks;
  Hook main;
  std::string seen;  // set by a callback
  // Not bound to a key: a test sets it before decoding, because DecodeRecord reads it to choose
  // how unknown keys are treated.
  bool lenient = false;

  void DecodeRecord(const Node& node, Decoder& d) {
    MappingDecoder m(node, d);
    m.Field("name", &name).Field("enabled", &enabled).Field("count", &count).Field("big", &big);
    m.Field("port", &port).Field("share", &share).Field("words", &words).Field("table", &table);
    m.Field("limit", &limit).Field("every", &every).Field("hooks", &hooks).Field("main", &main);
    // A callback receives the node itself, so it can use the line, which a decoded value no longer
    // has.
    m.Field("custom", [this](const Node& v) { seen = "custom at line " + std::to_string(v.line); });
    if (lenient) m.AllowUnknown();
    m.Run();
  }
};

// A parse error fails the test but does not end it. The default Node returned then is an empty
// plain scalar, which counts as null, so decoding it changes nothing.
Node Parse(const std::string& src) {
  auto doc = ParseFirst(src);
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return doc && *doc ? **doc : Node{};
}

TEST(DecodeTest, AWholeRecord) {
  const std::string src =
      "name: web\nenabled: True\ncount: -12\nbig: 0x7fffffffffffffff\nport: 443\nshare: 12.5\n"
      "words: [a, 'b c', \"\"]\ntable: {x: 1, y: 0b11}\nlimit: 0\nevery: 90s\n"
      "hooks:\n  - url: http://a\n    port: 80\n  - url: http://b\nmain: {url: m}\ncustom: [1]\n";
  Settings s;
  Decoder d;
  Decode(Parse(src), &s, d);
  EXPECT_FALSE(d.failed()) << ::testing::PrintToString(d.Messages());
  EXPECT_EQ(s.name, "web");
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.count, -12);
  // The largest value that fits: one more would be refused.
  EXPECT_EQ(s.big, INT64_MAX);
  EXPECT_EQ(s.port, 443);
  EXPECT_DOUBLE_EQ(s.share, 12.5);
  EXPECT_EQ(s.words, (std::vector<std::string>{"a", "b c", ""}));
  EXPECT_EQ(s.table, (std::map<std::string, int>{{"x", 1}, {"y", 3}}));
  // An optional without a value does not equal 0, so this also shows that the field was set.
  EXPECT_EQ(s.limit, 0);
  EXPECT_EQ(s.every.n, 90);
  ASSERT_EQ(s.hooks.size(), 2u);
  EXPECT_EQ(s.hooks[0].url, "http://a");
  EXPECT_EQ(s.hooks[0].port, 80);
  EXPECT_EQ(s.hooks[1].url, "http://b");
  // The second hook names no port and keeps the initial value.
  EXPECT_EQ(s.hooks[1].port, 0);
  EXPECT_EQ(s.main.url, "m");
  // Ten one-line keys, four lines of hooks and the line of main come before it, which makes 16.
  EXPECT_EQ(s.seen, "custom at line 16");
}

TEST(DecodeTest, FaultsOfAFile) {
  struct Case {
    std::string name;
    std::string src;
    std::vector<std::string> want;
    bool lenient = false;
  };
  const Case cases[] = {
      {"every unknown key, with its line, in document order",
       "name: x\nnmae: y\nextra:\n  a: 1\ncount: 1\n\"zz z\": 2\n",
       {R"(line 2: unknown key "nmae")", R"(line 3: unknown key "extra")",
        R"(line 6: unknown key "zz z")"}},
      {"unknown keys inside nested records",
       "main: {url: a, port: 1, when: now}\nhooks:\n  - url: b\n    path: /x\n",
       {R"(line 1: unknown key "when")", R"(line 4: unknown key "path")"}},
      {"values of the wrong kind are collected and decoding goes on",
       "name: [a]\nenabled: yes\ncount: 1.5\nwords: abc\ntable: [1]\nshare: ten\nlimit: {}\n",
       {"line 1: cannot read a list as text",
        R"(line 2: cannot read "yes" as a boolean (true or false))",
        R"(line 3: cannot read "1.5" as a whole number from -2147483648 to 2147483647)",
        R"(line 4: cannot read "abc" as a list)", "line 5: cannot read a list as a mapping",
        R"(line 6: cannot read "ten" as a number)",
        "line 7: cannot read a mapping as a whole number from -2147483648 to 2147483647"}},
      {"faults inside list items carry the items' lines",
       "hooks:\n  - url: a\n    port: 70000\n  - 5\n  - url: [x]\n",
       {R"(line 3: cannot read "70000" as a port (a whole number from 0 to 65535))",
        R"(line 4: cannot read "5" as a mapping)", "line 5: cannot read a list as text"}},
      {"a value type's refusal is the only fault, before and after it",
       "name: [a]\nzzz: 1\nevery: 10m\nyyy: 2\ncount: x\n",
       {R"(line 3: invalid duration "10m")"}},
      {"a refusal after collected faults is the only fault",
       "hooks:\n  - port: -1\n  - port: 2\nevery: [1]\n",
       {R"(line 4: invalid duration "")"}},
      {"a list where a record belongs", "- a\n- b\n", {"line 1: cannot read a list as a mapping"}},
      {"text where a record belongs", "hello\n", {R"(line 1: cannot read "hello" as a mapping)"}},
      {"a key that is not text",
       "? [a]\n: 1\nname: x\n",
       {"line 1: a mapping key must be text, found a list"}},
      {"null values are no faults",
       "name:\ncount: ~\nevery:\nlimit: null\nhooks: [~]\nmain: !!null x\n",
       {}},
      {"lenient records pass unknown keys over, not wrong kinds",
       "name: x\nlater: 1\ncount: [1]\n",
       {"line 3: cannot read a list as a whole number from -2147483648 to 2147483647"},
       true},
  };
  for (const Case& c : cases) {
    Settings s;
    s.lenient = c.lenient;
    Decoder d;
    Decode(Parse(c.src), &s, d);
    // Comparing the whole list also catches extra, missing or reordered messages.
    EXPECT_EQ(d.Messages(), c.want) << c.name;
    EXPECT_EQ(d.failed(), !c.want.empty()) << c.name;
  }
}

// Starts from values other than the defaults, so that a field reset by a null would show.
TEST(DecodeTest, NullLeavesFieldsAsTheyWere) {
  Settings s;
  s.name = "keep";
  s.count = 7;
  s.words = {"w"};
  s.every.n = 5;
  Decoder d;
  // The null item still takes its place in the list, as a default Hook, so hooks has two items. A
  // null limit returns before the optional is set.
  Decode(Parse("name: ~\ncount:\nwords: null\nevery: ~\nlimit:\nhooks: [~, {url: x}]\n"), &s, d);
  EXPECT_FALSE(d.failed());
  EXPECT_EQ(s.name, "keep");
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.words, std::vector<std::string>{"w"});
  EXPECT_EQ(s.every.n, 5);
  EXPECT_FALSE(s.limit.has_value());
  ASSERT_EQ(s.hooks.size(), 2u);
  EXPECT_EQ(s.hooks[0].url, "");
  EXPECT_EQ(s.hooks[1].url, "x");
}

// The refused key comes first, so whatever is stored from the later keys would show that decoding
// went on.
TEST(DecodeTest, AFatalRefusalStopsDecoding) {
  Settings s;
  Decoder d;
  Decode(Parse("every: bad\nname: later\nhooks: [{url: x}]\n"), &s, d);
  ASSERT_TRUE(d.stopped());
  EXPECT_EQ(s.name, "") << "nothing after the refusal is decoded";
  EXPECT_TRUE(s.hooks.empty());
  // Both calls must change nothing: the first fatal error is kept, and faults after it are
  // dropped.
  d.Fatal(errors::Error("line 9: second"));
  d.Fault(9, "ignored");
  EXPECT_EQ(d.Messages(), std::vector<std::string>{R"(line 1: invalid duration "bad")"});
  EXPECT_TRUE(d.faults.empty());
}

// Decodes `src` as the value of one key into a T.
template <typename T>
std::pair<std::optional<T>, std::string> One(const std::string& src) {
  Node root = Parse("v: " + src + "\n");
  // Points into root, which must therefore live until decoding is done.
  const Node* v = root.Find("v");
  T out{};
  Decoder d;
  if (v != nullptr) Decode(*v, &out, d);
  // One value is decoded, so the first message is enough for the checks.
  if (d.failed()) return {std::nullopt, d.Messages().front()};
  return {out, ""};
}

TEST(DecodeTest, Scalars) {
  struct TextCase {
    std::string src;
    std::string want;
  };
  // Text keeps its spelling, so "1.50" does not become 1.5. A quoted "~" is text rather than null,
  // and blanks around a plain scalar are dropped while those inside stay.
  const TextCase texts[] = {
      {"30", "30"},           {"1.50", "1.50"},
      {"true", "true"},       {"'~'", "~"},
      {"\"a\\tb\"", "a\tb"},  {"|\n  x\n", "x\n"},
      {"!!str 0x1f", "0x1f"}, {"  spaced  out  ", "spaced  out"},
  };
  for (const TextCase& c : texts) {
    auto [got, fault] = One<std::string>(c.src);
    EXPECT_EQ(got, c.want) << c.src << ": " << fault;
  }

  struct BoolCase {
    std::string src;
    std::optional<bool> want;
  };
  // An empty `want` means a fault is expected. Quoting makes no difference, but mixed case such as
  // "tRUE" is refused.
  const BoolCase bools[] = {
      {"true", true},   {"True", true},   {"TRUE", true},     {"false", false},
      {"False", false}, {"FALSE", false}, {"\"true\"", true}, {"tRUE", {}},
      {"yes", {}},      {"on", {}},       {"1", {}},          {"[true]", {}},
  };
  for (const BoolCase& c : bools) EXPECT_EQ(One<bool>(c.src).first, c.want) << c.src;

  struct IntCase {
    std::string src;
    std::optional<std::int64_t> want;
  };
  // Decoded as int, so 2147483648 is a valid whole number but one past the range.
  const IntCase ints[] = {
      {"0", 0},
      {"+7", 7},
      {"-12", -12},
      {"0x1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"-0x10", -16},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      {"2147483648", {}},
      {"1.0", {}},
      {"1e3", {}},
      {"0x", {}},
      {"0xg", {}},
      {"1_000", {}},
      {"", {}},
      {"1 2", {}},
      {"99999999999999999999", {}},
  };
  for (const IntCase& c : ints) {
    auto [got, fault] = One<int>(c.src);
    // Nothing after "v: " is a null node, which is no fault, so the empty `want` of this row does
    // not apply.
    if (c.src.empty()) {
      EXPECT_EQ(got, 0) << "null leaves the zero value";
      continue;
    }
    // The int is widened to compare it with the table's 64-bit values.
    EXPECT_EQ(got ? std::optional<std::int64_t>(*got) : std::nullopt, c.want)
        << c.src << ": " << fault;
  }
  // The same digits are accepted with a minus and refused without it, since the negative range
  // reaches one further.
  EXPECT_EQ(One<std::int64_t>("-9223372036854775808").first, INT64_MIN);
  EXPECT_EQ(
      One<std::int64_t>("9223372036854775808").second,
      R"(line 1: cannot read "9223372036854775808" as a whole number from -9223372036854775808 to )"
      "9223372036854775807");

  struct PortCase {
    std::string src;
    std::optional<std::uint16_t> want;
  };
  // "-1" parses as a whole number and is refused by the lower bound of 0.
  const PortCase ports[] = {{"0", 0}, {"65535", 65535}, {"65536", {}}, {"-1", {}}, {"http", {}}};
  for (const PortCase& c : ports) EXPECT_EQ(One<std::uint16_t>(c.src).first, c.want) << c.src;
  EXPECT_EQ(One<std::uint16_t>("65536").second,
            R"(line 1: cannot read "65536" as a port (a whole number from 0 to 65535))");

  struct DoubleCase {
    std::string src;
    std::optional<double> want;
  };
  // Infinity needs its leading dot, hexadecimal is for whole numbers only, and "1e999" is too
  // large for a double.
  const DoubleCase doubles[] = {
      {"1.5", 1.5},       {"-2", -2},           {"+3.25", 3.25},     {"1e3", 1000}, {".5", 0.5},
      {".inf", INFINITY}, {"-.Inf", -INFINITY}, {"+.INF", INFINITY}, {"inf", {}},   {"nan", {}},
      {"1.5.1", {}},      {"0x10", {}},         {"1e999", {}},
  };
  for (const DoubleCase& c : doubles) EXPECT_EQ(One<double>(c.src).first, c.want) << c.src;
  // Tested apart from the table, because NaN does not compare equal even to itself.
  auto nan = One<double>(".NaN").first;
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
}  // namespace korvantile::yaml
