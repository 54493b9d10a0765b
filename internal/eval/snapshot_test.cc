#include <gmock/gmock.h>
#include <cstring>
#include <gtest/gtest.h>

#include "internal/clock/fake_clock.h"
#include "internal/eval/evaluator.h"
#include "internal/eval/test_support.h"

namespace korvantile::eval {
namespace {

using testing::kBase;
using testing::kSec;
using testing::Lines;
using testing::MakeRule;

class SnapshotTest : public ::testing::Test {
 protected:
  std::unique_ptr<Evaluator> Make(std::vector<std::string> thresholds, Options o = {}) {
    o.clock = &clock_;
    auto e = Evaluator::New({MakeRule("ssh", thresholds, {"fail", "ok:-1"})}, std::move(o));
    EXPECT_TRUE(e);
    return std::move(*e);
  }
  // The rule has negative weights: a reached threshold of lines out of
  // order waits as a verdict, decided here too.
  static std::vector<Trigger> Decide(Evaluator& e, const Event& ev) {
    std::vector<Trigger> out = e.Process(ev);
    for (Trigger& t : e.Flush()) out.push_back(std::move(t));
    return out;
  }
  FieldsFn Fields() {
    return [this](std::string_view p, std::string_view raw) {
      return lines_.engine().FieldsOf(p, raw);
    };
  }

  clock::FakeClock clock_{kBase};
  Lines lines_;
};

// Restored groups age like those their lines made: each is swept once its
// newest line lies its window and the lateness behind, not before.
TEST_F(SnapshotTest, RestoredGroupsAreSweptOnTime) {
  auto a = Make({"3/1m"});
  a->Process(lines_.At(20, "fail", "203.0.113.7"));
  a->Process(lines_.At(100, "fail", "198.51.100.9"));
  auto bytes = a->Snapshot();
  ASSERT_TRUE(bytes);
  auto b = Make({"3/1m"});
  ASSERT_TRUE(b->Restore(*bytes, kBase + 100 * kSec, Fields()));
  ASSERT_EQ(b->Groups(), 2);
  b->Tick(kBase + 110 * kSec);  // line time stalls from here
  b->Tick(kBase + 150 * kSec);  // swept against the wall clock: the cut is at 60 s
  EXPECT_EQ(b->Groups(), 1);
  b->Tick(kBase + 189 * kSec);  // the next sweep, 30 s on: its cut at 99 s keeps the other
  EXPECT_EQ(b->Groups(), 1);
  b->Tick(kBase + 219 * kSec);  // and the one after takes it
  EXPECT_EQ(b->Groups(), 0);
}

// A copy taken a few buckets at a time while the evaluator goes on: new
// offenders grow the tables, rehashing them mid-walk, and once the copy is
// whole the offenders it holds are forgotten, their lines let go by the
// evaluator before the copy is written. Every offender held when the copy
// began comes back with its lines, each once.
TEST_F(SnapshotTest, ACopyInStepsKeepsWhatItBeganWith) {
  auto a = Make({"100/1h", "1000/1d"});
  auto ip = [](int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  constexpr int kHeld = 300;
  for (int i = 0; i < kHeld; ++i) {
    a->Process(lines_.At(i % 50, "fail", ip(i) + " user u" + std::to_string(i)));
    a->Process(lines_.At(i % 50 + 1, "fail", ip(i) + " user v" + std::to_string(i)));
  }
  const auto whole = a->Snapshot();
  ASSERT_TRUE(whole);

  std::unique_ptr<SnapshotCopy> copy = a->BeginSnapshot();
  int steps = 0, next = kHeld;
  while (!a->CopyStep(*copy, 64)) {
    ASSERT_LT(++steps, 1000);
    for (int k = 0; k < 10; ++k) a->Process(lines_.At(60, "fail", ip(next++)));
  }
  // 300 offenders fill the first tables of a little more buckets than that:
  // the newcomers rehash them while the copy walks them.
  ASSERT_GT(next - kHeld, 100);
  for (int i = 0; i < kHeld; ++i) a->Forget(ip(i), kBase);
  std::string bytes;
  ASSERT_TRUE(copy->WriteTo([&](std::string_view piece) -> errors::Status {
    bytes.append(piece);
    return {};
  }));
  copy.reset();

  auto want = Make({"100/1h", "1000/1d"});
  ASSERT_TRUE(want->Restore(*whole, kBase + 70 * kSec, Fields()));
  auto got = Make({"100/1h", "1000/1d"});
  ASSERT_TRUE(got->Restore(bytes, kBase + 70 * kSec, Fields()));
  auto again = got->Snapshot();
  for (int i = 0; i < kHeld; ++i) {
    EXPECT_EQ(got->Forget(ip(i), kBase), want->Forget(ip(i), kBase)) << ip(i);
  }
  EXPECT_EQ(want->Events(), 0);
  // Beyond them, the copy took newcomers of slices it had yet to copy: at
  // most their one line under each threshold, as the table of one threshold
  // may have been copied before the newcomer came and the other's after.
  EXPECT_LE(got->Events(), 2 * (next - kHeld));
  for (int i = kHeld; i < next; ++i) EXPECT_LE(got->Forget(ip(i), kBase), 2) << ip(i);
  EXPECT_EQ(got->Events(), 0);
  // The lines it wrote are those of the offenders: the restored text of
  // the first one, written from the copy after the evaluator let it go.
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("fail from 10.0.0.0 user u0"), std::string::npos);
}

TEST_F(SnapshotTest, RoundTripKeepsGroupsWithPositiveLines) {
  auto a = Make({"100/1h", "1000/1d"});
  for (int i = 0; i < 5; ++i)
    a->Process(lines_.At(i, "fail", "203.0.113.7 user \xff" + std::to_string(i)));
  a->Process(lines_.At(6, "ok", "203.0.113.7"));
  a->Process(lines_.At(7, "ok", "198.51.100.9"));  // only negative lines: not saved
  auto bytes = a->Snapshot();
  ASSERT_TRUE(bytes);

  auto b = Make({"100/1h", "1000/1d"});
  auto n = b->Restore(*bytes, kBase + 10 * kSec, Fields());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 12);
  EXPECT_EQ(b->Events(), 12);
  auto again = b->Snapshot();
  ASSERT_TRUE(again);
  // Same lines in the same order (the saved time aside, which the clock fixes).
  EXPECT_EQ(*again, *bytes);
  auto f = b->Forget("203.0.113.7", kBase);
  EXPECT_EQ(f, 12);
}

TEST_F(SnapshotTest, RestoredFieldsAreDerivedAgain) {
  auto a = Make({"6/1h"});
  for (int i = 0; i < 5; ++i)
    a->Process(lines_.At(i, "fail", "203.0.113.7 user u" + std::to_string(i)));
  auto b = Make({"6/1h"});
  ASSERT_TRUE(b->Restore(*a->Snapshot(), kBase, Fields()));
  auto t = Decide(*b, lines_.At(6, "fail", "203.0.113.7"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].evidence[0].fields.Get("user"), "u0");
  EXPECT_EQ(t[0].evidence[0].raw, "fail from 203.0.113.7 user u0");

  auto c = Make({"6/1h"});  // without a fields function: the raw line stays
  ASSERT_TRUE(c->Restore(*a->Snapshot(), kBase, nullptr));
  t = Decide(*c, lines_.At(6, "fail", "203.0.113.7"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].evidence[0].fields.Get("user"), "");
  EXPECT_EQ(t[0].evidence[0].raw, "fail from 203.0.113.7 user u0");
}

TEST_F(SnapshotTest, OldLinesAndUnknownRulesAreDropped) {
  auto a = Make({"100/10m", "1000/1d"});
  for (int i = 0; i < 3; ++i) a->Process(lines_.At(i, "fail", "203.0.113.7"));
  auto bytes = *a->Snapshot();
  // An hour later only the day's threshold keeps its lines.
  auto b = Make({"100/10m", "1000/1d"});
  EXPECT_EQ(*b->Restore(bytes, kBase + 3600 * kSec, Fields()), 3);
  // One threshold fewer: only ssh#0 exists, and takes the lines of ssh#0.
  auto c = Make({"100/1d"});
  EXPECT_EQ(*c->Restore(bytes, kBase, Fields()), 3);
}

TEST_F(SnapshotTest, RestoreOverExistingGroupsKeepsTheCount) {
  auto a = Make({"100/1h"});
  for (int i = 0; i < 4; ++i) a->Process(lines_.At(i, "fail", "203.0.113.7"));
  auto bytes = *a->Snapshot();
  ASSERT_EQ(*a->Restore(bytes, kBase, Fields()), 4);
  ASSERT_EQ(*a->Restore(bytes, kBase, Fields()), 4);
  EXPECT_EQ(a->Events(), 4);
  EXPECT_EQ(a->Forget("203.0.113.7", kBase), 4);
  EXPECT_EQ(a->Events(), 0);
}

TEST_F(SnapshotTest, BudgetStopsARuleButNotTheNext) {
  auto a = Make({"100/1h", "200/1h"});
  for (int i = 0; i < 3; ++i) a->Process(lines_.At(i, "fail", "203.0.113.1"));
  for (int i = 0; i < 3; ++i) a->Process(lines_.At(i, "fail", "203.0.113.2"));
  auto bytes = *a->Snapshot();
  Options o;
  o.max_events_total = 5;
  auto b = Make({"100/1h", "200/1h"}, o);
  auto n = b->Restore(bytes, kBase, Fields());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);  // one group under ssh#0; ssh#1's first group would pass the budget
  EXPECT_EQ(b->Events(), 3);
}

TEST_F(SnapshotTest, CountScaleDecidesTheRestoredNeed) {
  auto a = Make({"5/1h"});
  a->Process(lines_.At(0, "fail", "203.0.113.7"));
  Options o;
  o.count_scale = [](std::string_view, std::string_view, int64_t) { return int64_t{2}; };
  auto b = Make({"5/1h"}, o);
  ASSERT_TRUE(b->Restore(*a->Snapshot(), kBase, Fields()));
  auto t = Decide(*b, lines_.At(1, "fail", "203.0.113.7"));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].need, 2);
}

TEST_F(SnapshotTest, RefusedSnapshotsChangeNothing) {
  auto b = Make({"5/1h"});
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"neither format", "garbage", "eval restore: not a hits snapshot"},
      {"a later version of this format", std::string("KVHITS\x00\x03\x01\x00\x00", 11),
       "eval restore: snapshot version 3, this agent writes 2"},
      {"a header cut after its zero byte", std::string("KVHITS\x00", 7),
       "eval restore: the snapshot ends early at byte 7"},
      {"empty", "", "eval restore: not a hits snapshot"},
      {"record format, version 2", std::string("\x81\xa7Version\x02", 10),
       "eval restore: snapshot version 2 of the record format, this agent reads 1"},
      {"rules of the wrong type", std::string("\x82\xa7Version\x01\xa5Rules\x05", 17),
       "eval restore: Rules: expected a list at byte 16"},
      {"truncated", std::string("\x82\xa7Version\x01\xa5Rules\x91", 17),
       "eval restore: Rules: list longer than the data at byte 17"},
      {"extra bytes", std::string("\x81\xa7Version\x01\x00", 11),
       "eval restore: extra bytes after the snapshot"},
      {"deep nesting skipped within bounds",
       std::string(1, '\x81') + "\xa1X" + std::string(100, '\x91') + "\x00",
       "eval restore: X: nesting too deep at byte 68"},
  };
  for (const Case& c : cases) {
    auto n = b->Restore(c.bytes, kBase, nullptr);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error().message(), c.want);
  }
  EXPECT_EQ(b->Events(), 0);
}

// A snapshot whose stream breaks off or lies leaves the evaluator empty,
// even after groups before the fault were filed.
TEST_F(SnapshotTest, ABrokenStreamDropsWhatItFiled) {
  auto a = Make({"100/1h"});
  for (int i = 0; i < 3; ++i) {
    a->Process(lines_.At(i, "fail", "203.0.113." + std::to_string(i + 1)));
  }
  const std::string good = *a->Snapshot();
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the start of the message
  };
  std::string bad_tag = good;
  bad_tag.back() = '\x09';  // the end record becomes an unknown one
  const Case cases[] = {
      {"cut before the end", good.substr(0, good.size() - 1),
       "eval restore: the snapshot ends early"},
      {"cut in a line", good.substr(0, good.size() - 5), "eval restore: group: "},
      {"unknown record", bad_tag, "eval restore: record 9"},
  };
  for (const Case& c : cases) {
    auto b = Make({"100/1h"});
    auto n = b->Restore(c.bytes, kBase, Fields());
    ASSERT_FALSE(n) << c.name;
    EXPECT_THAT(n.error().message(), ::testing::StartsWith(c.want)) << c.name;
    EXPECT_EQ(b->Events(), 0) << c.name;
    EXPECT_EQ(b->Groups(), 0) << c.name;
  }
}

TEST_F(SnapshotTest, AStopEndsTheRestoreAndDropsWhatItFiled) {
  auto a = Make({"100/1h"});
  for (int i = 0; i < 50; ++i) {
    a->Process(lines_.At(i, "fail", "203.0.113." + std::to_string(i + 1)));
  }
  const std::string bytes = *a->Snapshot();
  size_t at = 0;
  ByteReader read = [&](char* into, size_t cap) -> errors::Result<size_t> {
    const size_t n = std::min(cap, bytes.size() - at);
    std::memcpy(into, bytes.data() + at, n);
    at += n;
    return n;
  };
  int asked = 0;
  auto b = Make({"100/1h"});
  auto n = b->Restore(read, kBase, Fields(), [&asked] { return ++asked > 10; });
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(errors::Code::kCanceled)) << n.error().message();
  EXPECT_EQ(asked, 11);
  EXPECT_EQ(b->Events(), 0);
}

// The first format: a MessagePack map of named fields, as the agent wrote
// before the stream of records.
class FirstFormat {
 public:
  FirstFormat& Map(int n) { return Byte(0x80 | n); }
  FirstFormat& List(int n) { return Byte(0x90 | n); }
  FirstFormat& Str(std::string_view s) {
    Byte(0xd9).Byte(static_cast<int>(s.size()));
    out_.append(s);
    return *this;
  }
  FirstFormat& Int(int64_t v) {
    Byte(0xd3);
    for (int i = 7; i >= 0; --i) Byte(static_cast<int>(static_cast<uint64_t>(v) >> (8 * i) & 0xff));
    return *this;
  }
  FirstFormat& Field(std::string_view name, int64_t v) { return Str(name).Int(v); }
  FirstFormat& Field(std::string_view name, std::string_view v) { return Str(name).Str(v); }
  const std::string& bytes() const { return out_; }

 private:
  FirstFormat& Byte(int b) {
    out_.push_back(static_cast<char>(b));
    return *this;
  }
  std::string out_;
};

// A first-format snapshot of rule ssh#0 holding one group, 203.0.113.7,
// with two lines of parser fail; the second one's text is given.
std::string TwoLinesInTheFirstFormat(std::string_view second) {
  FirstFormat f;
  f.Map(4).Field("Version", 1).Field("SavedAt", kBase).Field("MaxSeen", kBase + kSec);
  f.Str("Rules").List(1).Map(2).Field("ID", "ssh#0").Str("Groups").List(1);
  f.Map(4).Field("Key", "203.0.113.7").Field("MaxT", kBase + kSec).Field("Count", 3);
  f.Str("Entries").List(2);
  f.Map(5).Field("T", kBase).Field("Seq", 1).Field("Weight", 1);
  f.Field("Parser", "fail").Field("Raw", "fail from 203.0.113.7 user a");
  f.Map(5).Field("T", kBase + kSec).Field("Seq", 2).Field("Weight", 1);
  f.Field("Parser", "fail").Field("Raw", second);
  return f.bytes();
}

// One offender's lines before and after the snapshot; the restored
// evaluator must decide what the one that wrote it decides, with the same
// evidence (raw lines, parsers, captures) and need.
TEST_F(SnapshotTest, ARestoredEvaluatorDecidesAsTheOneThatWroteIt) {
  struct Line {
    double at;
    const char* parser;
    const char* rest;
  };
  struct Case {
    const char* name;
    std::vector<std::string> thresholds;
    std::vector<std::string> parsers;
    const char* distinct;
    std::vector<Line> before, after;
    size_t triggers;  // from the lines after the restore
  };
  const Case cases[] = {
      {"one threshold", {"3/1h"}, {"fail"}, "",
       {{0, "fail", "203.0.113.7 user a"}, {1, "fail", "203.0.113.7 user b"}},
       {{2, "fail", "203.0.113.7 user c"}}, 1},
      {"distinct values", {"3/1h"}, {"fail"}, "user",
       {{0, "fail", "203.0.113.7 user a"}, {1, "fail", "203.0.113.7 user a"},
        {2, "fail", "203.0.113.7 user b"}},
       {{3, "fail", "203.0.113.7 user b"}, {4, "fail", "203.0.113.7 user c"}}, 1},
      {"negative weights", {"3/1h"}, {"fail", "ok:-1"}, "",
       {{0, "fail", "203.0.113.7 user a"}, {1, "fail", "203.0.113.7 user b"},
        {2, "ok", "203.0.113.7"}},
       {{3, "fail", "203.0.113.7 user c"}, {4, "fail", "203.0.113.7 user d"}}, 1},
      {"several thresholds share the lines", {"2/1h", "4/1d"}, {"fail"}, "",
       {{0, "fail", "203.0.113.7 user a"}, {1, "fail", "2001:db8::1 user z"},
        {2, "fail", "203.0.113.7 user b target web"}},
       {{3, "fail", "203.0.113.7 user c"}, {4, "fail", "203.0.113.7 user d"},
        {5, "fail", "2001:db8::1 user y"}}, 2},
      {"weights read from the line", {"5/1h"}, {"fail"}, "",
       {{0, "fail", "203.0.113.7 weight 3"}}, {{1, "fail", "203.0.113.7 weight 2"}}, 1},
  };
  for (const Case& c : cases) {
    auto rule = MakeRule("ssh", c.thresholds, c.parsers);
    rule->distinct = c.distinct;
    if (std::string_view(c.name) == "weights read from the line") {
      rule->match.items[0].weight_field = "w";
    }
    Options o;
    o.clock = &clock_;
    auto a = std::move(*Evaluator::New({rule}, o));
    auto b = std::move(*Evaluator::New({rule}, o));
    Lines lines;
    for (const Line& l : c.before) a->Process(lines.At(l.at, l.parser, l.rest));
    auto n = b->Restore(*a->Snapshot(), kBase + 10 * kSec, Fields());
    ASSERT_TRUE(n) << c.name << ": " << n.error().message();
    EXPECT_EQ(b->Events(), a->Events()) << c.name;
    std::vector<Trigger> want, got;
    for (const Line& l : c.after) {
      const Event ev = lines.At(l.at, l.parser, l.rest);
      for (Trigger& t : a->Process(ev)) want.push_back(std::move(t));
      for (Trigger& t : b->Process(ev)) got.push_back(std::move(t));
    }
    for (Trigger& t : a->Flush()) want.push_back(std::move(t));
    for (Trigger& t : b->Flush()) got.push_back(std::move(t));
    ASSERT_EQ(want.size(), c.triggers) << c.name;
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].rule, want[i].rule) << c.name;
      EXPECT_EQ(got[i].group, want[i].group) << c.name;
      EXPECT_EQ(got[i].need, want[i].need) << c.name;
      EXPECT_EQ(got[i].unix_nanos, want[i].unix_nanos) << c.name;
      ASSERT_EQ(got[i].evidence.size(), want[i].evidence.size()) << c.name;
      for (size_t j = 0; j < want[i].evidence.size(); ++j) {
        const Event& g = got[i].evidence[j];
        const Event& w = want[i].evidence[j];
        EXPECT_EQ(g.raw, w.raw) << c.name;
        EXPECT_EQ(g.parser, w.parser) << c.name;
        EXPECT_EQ(g.seq, w.seq) << c.name;
        EXPECT_EQ(g.unix_nanos, w.unix_nanos) << c.name;
        EXPECT_EQ(g.fields.Get("user"), w.fields.Get("user")) << c.name;
        EXPECT_EQ(g.fields.target(), w.fields.target()) << c.name;
      }
    }
  }
}

// The parser engine shares one copy of a line among the fields of every
// parser that matched it; each rule's lines must come back under their own
// parser all the same.
TEST_F(SnapshotTest, ALineOfTwoParsersComesBackUnderEach) {
  const std::vector<std::shared_ptr<config::Rule>> rules = {MakeRule("ssh", {"3/1h"}, {"fail"}),
                                                            MakeRule("web", {"3/1h"}, {"other"})};
  Options o;
  o.clock = &clock_;
  auto a = std::move(*Evaluator::New(rules, o));
  auto b = std::move(*Evaluator::New(rules, o));
  auto feed = [this](Evaluator& e, int seq, const std::string& line) {
    std::vector<Trigger> out;
    for (parse::Hit& h : lines_.engine().Match("auth", line)) {
      if (h.parser == "ok") continue;
      Event ev;
      ev.unix_nanos = kBase + seq * kSec;
      ev.seq = static_cast<uint64_t>(seq);
      ev.parser = std::string(h.parser);
      ev.raw = line;
      ev.fields = std::move(h.fields);
      for (Trigger& t : e.Process(ev)) out.push_back(std::move(t));
    }
    return out;
  };
  feed(*a, 1, "x from 203.0.113.7 user a");
  feed(*a, 2, "x from 203.0.113.7 user b");
  ASSERT_EQ(*b->Restore(*a->Snapshot(), kBase + 3 * kSec, Fields()), 4);
  auto t = feed(*b, 3, "x from 203.0.113.7 user c");
  ASSERT_EQ(t.size(), 2u);
  for (const Trigger& tr : t) {
    ASSERT_EQ(tr.evidence.size(), 3u) << tr.rule;
    for (const Event& ev : tr.evidence) {
      EXPECT_EQ(ev.parser, tr.rule == "ssh" ? "fail" : "other") << ev.raw;
    }
    EXPECT_EQ(tr.evidence[1].fields.Get("user"), "b") << tr.rule;
  }
}

// The header names the format and its version; files written while it
// was cut to the name alone are read as well.
TEST_F(SnapshotTest, BothHeadersOfThisFormatReadBack) {
  auto a = Make({"100/1h"});
  for (int i = 0; i < 3; ++i) a->Process(lines_.At(i, "fail", "203.0.113.7 user u"));
  const std::string whole = *a->Snapshot();
  ASSERT_TRUE(whole.starts_with(std::string("KVHITS\x00\x02", 8)));
  const std::string name_only = whole.substr(0, 6) + whole.substr(8);
  for (const std::string& bytes : {whole, name_only}) {
    auto b = Make({"100/1h"});
    auto n = b->Restore(bytes, kBase + 10 * kSec, Fields());
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3);
    EXPECT_EQ(*b->Snapshot(), whole);
  }
}

TEST_F(SnapshotTest, TheFirstFormatIsStillRead) {
  const std::string first = TwoLinesInTheFirstFormat("fail from 203.0.113.7 user b");
  auto b = Make({"3/1h"});
  auto n = b->Restore(first, kBase + 10 * kSec, Fields());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  // Saved again in the current format, the lines come back the same.
  auto c = Make({"3/1h"});
  ASSERT_EQ(*c->Restore(*b->Snapshot(), kBase + 10 * kSec, Fields()), 2);
  EXPECT_EQ(*c->Snapshot(), *b->Snapshot());
  auto t = Decide(*b, lines_.At(2, "fail", "203.0.113.7 user c"));
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t[0].evidence.size(), 3u);
  EXPECT_EQ(t[0].evidence[1].raw, "fail from 203.0.113.7 user b");
  EXPECT_EQ(t[0].evidence[1].fields.Get("user"), "b");
}

// A saved line may be empty (a fuzzed first-format snapshot had one after
// a line that matched): it comes back as an empty line, and is saved again.
TEST_F(SnapshotTest, AnEmptySavedLineComesBackEmpty) {
  const std::string first = TwoLinesInTheFirstFormat("");
  auto b = Make({"3/1h"});
  ASSERT_EQ(*b->Restore(first, kBase + 10 * kSec, Fields()), 2);
  auto c = Make({"3/1h"});
  ASSERT_EQ(*c->Restore(*b->Snapshot(), kBase + 10 * kSec, Fields()), 2);
  auto t = Decide(*c, lines_.At(2, "fail", "203.0.113.7 user c"));
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t[0].evidence.size(), 3u);
  EXPECT_EQ(t[0].evidence[1].raw, "");
  EXPECT_EQ(t[0].evidence[1].parser, "fail");
}

TEST_F(SnapshotTest, WriterFailureIsReported) {
  auto a = Make({"5/1h"});
  a->Process(lines_.At(0, "fail", "203.0.113.7"));
  auto st =
      a->SnapshotTo([](std::string_view) -> errors::Status { return errors::Fail("disk full"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "eval snapshot: disk full");
}

}  // namespace
}  // namespace korvantile::eval
