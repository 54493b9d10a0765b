// Mutated texts through the configuration's value grammars, both directly and
// as YAML nodes: each gives a value or a fault, and a value printed reads
// back to the same value where the grammar prints its own form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/duration.h"
#include "config/origin.h"
#include "config/size.h"
#include "config/threshold.h"
#include "config/time_layout.h"
#include "internal/testutil/mutator.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/reader.h"

namespace korvantile::config {
namespace {

// Fragments given to the mutator: unit suffixes, address and layout pieces, and counts at the edge
// of the int64 nanosecond range. 106751 days and 15250 weeks still fit; one more of either does
// not.
const std::vector<std::string> kTokens = {
    "d",        "w",      "h",  "m",  "s",   "ms",   "B",      "KB",    "MB",
    "GB",       "TB",     "%",  "/",  ".",   "0",    "106751", "15250", "4611686018427387904",
    "AS",       "as",     "FR", "::", "/33", "/129", "%eth0",  "2006",  "Jan",
    "15:04:05", "Z07:00", "MST"};

TEST(ValueGrammarRobust, DurationsRoundTrip) {
  testutil::Mutator mut(101, kTokens);
  const std::vector<std::string> seeds = {"90s", "1h30m",   "1.5h",   "30d",
                                          "4w",  "106751d", "15250w", "1ns"};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    // Attaches the mutated text, escaped, to a failure below, so the input that caused it can be
    // copied into the seeds.
    SCOPED_TRACE(testing::PrintToString(text));
    auto d = ParseDuration(text);
    if (!d) continue;
    EXPECT_GT(d->ns, 0);
    // Values are compared, not texts, because printing normalises: "1.5h" prints as "1h30m" and
    // "4w" as "28d".
    auto back = ParseDuration(FormatDuration(*d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(*d);
    EXPECT_EQ(*back, *d);
  }
}

TEST(ValueGrammarRobust, SizesStayInRange) {
  testutil::Mutator mut(102, kTokens);
  const std::vector<std::string> seeds = {"512KB",
                                          "64MB",
                                          "2GB",
                                          "4194304TB",
                                          "50%",
                                          "12.5%",
                                          "100%",
                                          "1B",
                                          "0.0000000000000000000001%",
                                          "99.99999999999999999%"};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(testing::PrintToString(text));
    auto s = ParseSize(text);
    if (!s) continue;
    // A Size is either a byte count or a share; the unused member stays 0, and Resolve and String
    // rely on that to tell the two apart.
    EXPECT_TRUE(s->bytes == 0 || s->percent == 0);
    EXPECT_GE(s->bytes, 0);
    EXPECT_LE(s->bytes, kMaxSizeBytes);
    EXPECT_GE(s->percent, 0);
    EXPECT_LE(s->percent, 100);
    EXPECT_FALSE(s->IsZero());
    // The largest total drives a 100% share to the int64 limit. Zero is allowed since a tiny
    // share, like the seed with 21 zeros after the point, truncates to 0 bytes.
    EXPECT_GE(s->Resolve(INT64_MAX), 0);
    // Byte sizes print in plain bytes ("2GB" as "2147483648B"). A share has to print without an
    // exponent, which IsDecimal refuses, and with enough digits to give the same double.
    auto back = ParseSize(s->String());
    ASSERT_TRUE(back.has_value()) << s->String();
    EXPECT_EQ(*back, *s);
  }
}

TEST(ValueGrammarRobust, ThresholdsRoundTrip) {
  testutil::Mutator mut(103, kTokens);
  const std::vector<std::string> seeds = {"5/10m", "10/30d", " 3 / 1h ", "+1/4w",
                                          "9223372036854775807/1s"};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(testing::PrintToString(text));
    auto t = ParseThreshold(text);
    if (!t) continue;
    // ParseThreshold refuses a count below 1. Blanks around either part are trimmed, so " 3 / 1h "
    // comes back as "3/1h".
    EXPECT_GE(t->points, 1);
    auto back = ParseThreshold(t->String());
    ASSERT_TRUE(back.has_value()) << t->String();
    EXPECT_EQ(*back, *t);
  }
}

TEST(ValueGrammarRobust, OriginsReadBackAsThemselves) {
  testutil::Mutator mut(104, kTokens);
  const std::vector<std::string> seeds = {
      "FR",        "AS3215",       "as64512",       "198.51.100.0/24", "2001:db8::/32",
      "192.0.2.1", "fe80::1%eth0", "::ffff:1.2.3.4"};
  for (int i = 0; i < 4000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(testing::PrintToString(text));
    auto o = ParseOrigin(text);
    if (!o) continue;
    EXPECT_NE(o->kind, OriginKind::kNone);
    auto back = ParseOrigin(o->value);
    ASSERT_TRUE(back.has_value()) << o->value;
    EXPECT_EQ(*back, *o);
  }
}

TEST(ValueGrammarRobust, TimeLayoutsGiveALayoutOrAFault) {
  testutil::Mutator mut(105, kTokens);
  const std::vector<std::string> seeds = {
      "nginx", "SysLog", "2006-01-02 15:04:05",       "Jan _2 15:04:05.000 MST",
      "15h04", "unix",   "02/Jan/2006:15:04:05 -0700"};
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    // One text in four is noise that owes nothing to the seeds; the others stay close to real
    // layouts, so both refusals and acceptances are exercised.
    const std::string text = i % 4 == 0 ? mut.Noise(24) : mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(testing::PrintToString(text));
    auto layout = TimeLayout(text);
    if (!layout) {
      EXPECT_FALSE(layout.error().message().empty());
      continue;
    }
    ++accepted;
    // A layout given is accepted again as written.
    auto again = TimeLayout(*layout);
    // A known name is replaced by its layout on the first call, so for "SysLog" the second call
    // takes the other path, where the layout is compiled and probed.
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *layout);
  }
  // Guards against a vacuous pass: if TimeLayout refused everything, the loop above would only see
  // faults and still succeed.
  EXPECT_GT(accepted, 0);
}

// The value types as the loader meets them: a node of any kind and style.
struct Values {
  Duration duration;
  Durations ladder;
  Size size;
  Threshold threshold;
  Origin origin;
  std::vector<Origin> origins;

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
    yaml::MappingDecoder m(node, d);
    m.Field("duration", &duration).Field("ladder", &ladder).Field("size", &size);
    m.Field("threshold", &threshold).Field("origin", &origin).Field("origins", &origins);
    m.Run();
  }
};

TEST(ValueGrammarRobust, MutatedNodesDecodeOrFaultWithTheirLine) {
  // The first seed is well formed. The second puts a mapping and a list where scalars belong, and
  // the third has a blank ladder entry, a nested list, a tagged scalar and a block scalar.
  const std::vector<std::string> seeds = {
      "duration: 30d\nladder: [10m, 1h, 4w]\nsize: 50%\nthreshold: 5/10m\norigin: AS3215\n"
      "origins:\n  - FR\n  - 198.51.100.0/24\n",
      "duration: '1h'\nladder: 2h\nsize: \"64MB\"\nthreshold: {a: b}\norigin: [x]\norigins: AS1\n",
      "ladder:\n  -\n  - 1h\n  - [1h]\nsize: !!int 5\nduration: |\n  1h\n",
  };
  // YAML punctuation in place of units, so that mutations change the kind and nesting of nodes and
  // not just the text of scalars.
  const std::vector<std::string> tokens = {": ", "- ", "[",  "]", "{",    "}",
                                           ",",  "'",  "\"", "~", "null", "\n  "};
  testutil::Mutator mut(106, tokens);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = mut.Mutate(mut.Pick(seeds));
    SCOPED_TRACE(testing::PrintToString(text));
    auto root = yaml::ParseFirst(text);
    // Text that is not YAML, or holds no document, never reaches the value types and says nothing
    // about their faults.
    if (!root || !root->has_value()) continue;
    yaml::Decoder d;
    Values v;
    yaml::Decode(**root, &v, d);
    // rfind with position 0 matches only at the start, so this demands the "line " prefix that
    // LineFault gives.
    for (const std::string& msg : d.Messages()) EXPECT_EQ(msg.rfind("line ", 0), 0u) << msg;
  }
}

}  // namespace
}  // namespace korvantile::config
