/*
 * Checks what becomes of evidence lines between AddNewEvidence and EvidenceFor: bounds,
 * duplicates, UTF-8 repair, JSON encoding, batches and failures. Every fixture test starts from a
 * newly opened store holding one sanction without lines, adds lines through that store and reads
 * them back in order of second, then of insertion. Where the stored bytes matter, or a row or
 * trigger has to be put in behind the store's back, a raw connection opens the same file. Where
 * commit visibility matters, a second, read-only store does. Several tests index the lines they
 * read, so the seconds they choose also fix the positions they check.
 */
#include <gtest/gtest.h>

#include "internal/store/evidence_added.h"
#include "internal/store/evidence_line.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/store/test_support.h"
#include "internal/text/utf8.h"

namespace korvantile::store {
namespace {

class EvidenceTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests may use store_ without
  // checking it first.
  void SetUp() override {
    auto store = Store::Open(dir_.File("agent.db"));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_.emplace(std::move(*store));
    id_ = *store_->AddSanction(Ban("192.0.2.7", 100, 200));
  }

  // Returns the fields column of the sanction's nth line, counted from 0 in insertion order.
  // EvidenceFor sorts by second first, so the two positions agree only while the seconds rise with
  // each insert. The connection is its own, so lines of an open batch do not show here.
  std::string StoredFields(int n) {
    auto conn = OpenRaw(dir_.File("agent.db"));
    auto text = conn.QueryText(
        "SELECT fields FROM evidence WHERE sanction_id = ? ORDER BY rowid LIMIT 1 OFFSET ?", id_,
        n);
    // Needed because the fallback "" is also what a line without fields stores: a failed query
    // could otherwise pass for that case.
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
  }

  // Declared before store_ and so destroyed after it: the store is gone before the directory
  // object that holds its file.
  TestDir dir_;
  std::optional<Store> store_;
  int64_t id_ = 0;
};

// Takes whole seconds because the store keeps and compares times as Unix seconds.
EvidenceLine Line(int64_t at, std::string raw, Fields fields = {}) {
  return EvidenceLine{FromUnixSeconds(at), std::move(raw), std::move(fields)};
}

TEST_F(EvidenceTest, TwentyLinesPerSanctionOverAllCalls) {
  std::vector<EvidenceLine> lines;
  for (int i = 0; i < 25; ++i) lines.push_back(Line(100 + i, "line " + std::to_string(i)));
  // The lines have seconds 100 to 124; NewLines stops at the twentieth, so seconds 120 to 124 are
  // left out without an error.
  EXPECT_EQ(store_->AddNewEvidence(id_, lines).stored, 20);
  std::vector<EvidenceLine> more = {Line(500, "later")};
  const EvidenceAdded again = store_->AddNewEvidence(id_, more);
  ASSERT_TRUE(again.ok());
  // A full sanction is a success with nothing stored: the 20 held lines end the loop before
  // "later" is looked at.
  EXPECT_EQ(again.stored, 0);
  auto stored = store_->EvidenceFor(id_);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 20u);
  EXPECT_EQ(stored->front().raw, "line 0");
  // The bound keeps the first lines given, not the latest.
  EXPECT_EQ(stored->back().raw, "line 19");
}

TEST_F(EvidenceTest, SameLineIsStoredOnce) {
  std::vector<EvidenceLine> first = {Line(100, "a"), Line(100, "a"), Line(101, "a"),
                                     Line(100, "b")};
  // A line is known by its second and text together: the repeated (100, a) is skipped, while (101,
  // a) and (100, b) each differ in one part and go in.
  EXPECT_EQ(store_->AddNewEvidence(id_, first).stored, 3);
  std::vector<EvidenceLine> second = {Line(101, "a"), Line(102, "a")};
  // Here the duplicate is found among the lines already in the table: (101, a) is skipped and only
  // (102, a) is new.
  EXPECT_EQ(store_->AddNewEvidence(id_, second).stored, 1);
  auto stored = store_->EvidenceFor(id_);
  ASSERT_EQ(stored->size(), 4u);
  // Oldest first; lines of one second in the order stored.
  EXPECT_EQ((*stored)[0].raw, "a");
  EXPECT_EQ((*stored)[1].raw, "b");
  EXPECT_EQ(UnixSeconds((*stored)[2].at), 101);
  EXPECT_EQ(UnixSeconds((*stored)[3].at), 102);
}

TEST_F(EvidenceTest, LongLinesAreCutAndCompareByTheirCut) {
  const std::string head(1024, 'x');
  // The lines are 2000 and 1038 bytes long and differ only after byte 1024, so both are stored as
  // head and the second counts as a duplicate.
  std::vector<EvidenceLine> lines = {Line(100, head + std::string(976, 'y')),
                                     Line(100, head + "different tail")};
  EXPECT_EQ(store_->AddNewEvidence(id_, lines).stored, 1);
  EXPECT_EQ((*store_->EvidenceFor(id_))[0].raw, head);

  // A cut that would fall inside a character stops before it.
  const std::string cut = std::string(1023, 'x') + "\xc3\xa9";  // 1025 bytes, é at the boundary
  // The bound of 1024 would keep only the first of the two bytes of é, so the cut moves back to
  // 1023.
  std::vector<EvidenceLine> accent = {Line(101, cut)};
  EXPECT_EQ(store_->AddNewEvidence(id_, accent).stored, 1);
  const std::string stored = (*store_->EvidenceFor(id_))[1].raw;
  EXPECT_EQ(stored, std::string(1023, 'x'));
  EXPECT_TRUE(text::ValidUTF8(stored));
}

TEST_F(EvidenceTest, FieldsAreBoundedAndEncodedAsSortedJson) {
  struct Case {
    std::string name;
    Fields fields;
    std::string stored;
    Fields read_back;
  };
  // Names f10 to f21 all have two digits, so byte order is number order and the eight kept are f10
  // to f17.
  Fields twelve;
  for (int i = 0; i < 12; ++i) twelve["f" + std::to_string(10 + i)] = "v";
  Fields eight_read;
  for (int i = 0; i < 8; ++i) eight_read["f" + std::to_string(10 + i)] = "v";
  Fields eight_full = eight_read;
  // A value of exactly 128 bytes is within the bound, so this map still passes unchanged and is
  // written without the JSON encoder.
  eight_full["f10"] = std::string(128, 'p');
  // The cases cover both ways FieldsText builds the column: directly for plain printable ASCII
  // within the bounds, and through BoundFields and the encoder for the rest. A map whose members
  // are all dropped stores "{}", while an empty map stores "", and both read back as no fields. In
  // the last case the value "cut" has 127 + 3 = 130 bytes; the three-byte character does not fit
  // in 128, so 127 remain.
  const Case cases[] = {
      {"time, ip and empty values dropped",
       {{"time", "2024-01-01"}, {"ip", "192.0.2.7"}, {"user", "root"}, {"note", ""}},
       R"({"user":"root"})",
       {{"user", "root"}}},
      {"only time: the empty object", {{"time", "x"}}, "{}", {}},
      {"no fields", {}, "", {}},
      {"twelve eligible: eight kept", twelve,
       R"({"f10":"v","f11":"v","f12":"v","f13":"v","f14":"v","f15":"v","f16":"v","f17":"v"})",
       eight_read},
      {"names in byte order, text escaped",
       {{"b", "say \"hi\"\n"}, {"B", "é"}, {"a", "1"}},
       "{\"B\":\"é\",\"a\":\"1\",\"b\":\"say \\\"hi\\\"\\n\"}",
       {{"b", "say \"hi\"\n"}, {"B", "é"}, {"a", "1"}}},
      {"value cut to 128 bytes",
       {{"path", std::string(200, 'p')}},
       "{\"path\":\"" + std::string(128, 'p') + "\"}",
       {{"path", std::string(128, 'p')}}},
      {"plain text as it stands",
       {{"path", "/a b?c=d&e#f"}, {"port", "22"}, {"user", "oper"}},
       R"({"path":"/a b?c=d&e#f","port":"22","user":"oper"})",
       {{"path", "/a b?c=d&e#f"}, {"port", "22"}, {"user", "oper"}}},
      {"eight plain members, a value of 128 bytes", eight_full,
       R"({"f10":")" + std::string(128, 'p') +
           R"(","f11":"v","f12":"v","f13":"v","f14":"v","f15":"v","f16":"v","f17":"v"})",
       eight_full},
      {"control bytes escaped, DEL as it is",
       {{"a", "\x01"}, {"b", "\x7f"}, {"c", "tab\t"}},
       "{\"a\":\"\\u0001\",\"b\":\"\x7f\",\"c\":\"tab\\t\"}",
       {{"a", "\x01"}, {"b", "\x7f"}, {"c", "tab\t"}}},
      // Cut inside a character or holding invalid bytes: replaced, never thrown.
      {"invalid bytes replaced",
       {{"user", "ro\xffot"}, {"bad\xc3", "x"}, {"cut", std::string(127, 'c') + "\xe2\x82\xac"}},
       "{\"bad\xef\xbf\xbd\":\"x\",\"cut\":\"" + std::string(127, 'c') +
           "\",\"user\":\"ro\xef\xbf\xbdot\"}",
       {{"bad\xef\xbf\xbd", "x"}, {"cut", std::string(127, 'c')}, {"user", "ro\xef\xbf\xbdot"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one sanction and one text, so each needs its own second or it would be
    // dropped as a duplicate. The rising seconds also make n the index in both reads below. The
    // shared sanction limits the table to 20 cases.
    std::vector<EvidenceLine> line = {Line(100 + n, "line", c.fields)};
    ASSERT_EQ(store_->AddNewEvidence(id_, line).stored, 1);
    EXPECT_EQ(StoredFields(n), c.stored);
    // The temporary copy selects the overload that takes its fields, and the const map the one
    // that copies; both must agree for bounded and unbounded input alike.
    EXPECT_EQ((*store_->EvidenceFor(id_))[n].fields, c.read_back);
    // Handed over, fields already bounded come back as they are: the same.
    EXPECT_EQ(BoundFields(Fields(c.fields)), BoundFields(c.fields));
    ++n;
  }
}

TEST_F(EvidenceTest, BoundFieldsOfNothingIsNothing) {
  EXPECT_TRUE(BoundFields({}).empty());
  // A temporary that is not yet bounded, so the moving overload hands over to the copying one,
  // which drops ip.
  EXPECT_EQ(BoundFields({{"ip", "x"}, {"user", "root"}}), (Fields{{"user", "root"}}));
}

TEST_F(EvidenceTest, UndecodableFieldsReadAsNoneAndEmptySanctionHasNoLines) {
  auto empty = store_->EvidenceFor(id_);
  // A sanction without lines reads as a success with an empty list, not as an error.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  {
    auto conn = OpenRaw(dir_.File("agent.db"));
    // Written past the store, which encodes fields only as objects of strings. The three texts
    // fail in different ways: one does not parse, one is an object with a number in it, one is an
    // array. Each costs the line its fields, but the line itself is still returned.
    ASSERT_TRUE(conn.Exec("INSERT INTO evidence (sanction_id, at, raw, fields) VALUES (?, 1, 'a', "
                          "'{broken'), "
                          "(?, 2, 'b', '{\"n\":1}'), (?, 3, 'c', '[]')",
                          id_, id_, id_)
                    .has_value());
  }
  auto lines = store_->EvidenceFor(id_);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 3u);
  for (const auto& line : *lines) EXPECT_TRUE(line.fields.empty()) << line.raw;
}

TEST_F(EvidenceTest, LinesRideTheBatch) {
  ASSERT_TRUE(store_->Begin().has_value());
  std::vector<EvidenceLine> lines = {Line(100, "a"), Line(101, "b"), Line(102, "c")};
  EXPECT_EQ(store_->AddNewEvidence(id_, lines).stored, 3);
  EXPECT_EQ(store_->Writes(), 1);  // the call's lines go in one statement
  auto reader = Store::OpenReadOnly(dir_.File("agent.db"));
  ASSERT_TRUE(reader.has_value());
  // The reader has its own connection and sees committed rows only: none while the batch is open,
  // all three after Commit.
  EXPECT_TRUE(reader->EvidenceFor(id_)->empty());
  ASSERT_TRUE(store_->Commit().has_value());
  EXPECT_EQ(reader->EvidenceFor(id_)->size(), 3u);
}

// The lines of one call go in together: for a sanction added in the same
// batch and for one that holds lines already, beside each other, with
// duplicates skipped, the bound kept over all calls and lines of one
// second in the order given.
TEST_F(EvidenceTest, LinesOfOneCallKeepTheirOrderBoundAndDuplicates) {
  struct Case {
    std::string name;
    int before;  // lines the older sanction holds; 0: the call is for the new one
    int given;   // lines "line 0".. of the call, each `repeat` times in a row
    int repeat;
    bool one_second;  // every line in the same second
  };
  const Case cases[] = {
      {"a sanction just added takes the first of many lines once each", 0, 3000, 2, true},
      {"a sanction just added takes a few lines", 0, 3, 1, false},
      {"held lines count toward the bound", 15, 30, 1, false},
      {"held lines are not stored again", 3, 5, 3, true},
      {"a full sanction takes none", 20, 25, 1, false},
  };
  auto lines_of = [](int from, int to, int repeat, bool one_second) {
    std::vector<EvidenceLine> out;
    for (int i = from; i < to; ++i) {
      for (int r = 0; r < repeat; ++r) {
        // The field carries the line's number too, so a row that got another line's fields would
        // show.
        out.push_back(Line(one_second ? 300 : 300 + i, "line " + std::to_string(i),
                           {{"user", "u" + std::to_string(i)}}));
      }
    }
    return out;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sanction s;
    s.value = *ParseValue("198.51.100." + std::to_string(++n));
    s.origin = "ssh-auth";
    s.end = FromUnixSeconds(1000);
    // Added, and given its held lines, before Begin, so the batch meets them as committed rows.
    // The second sanction is added inside the batch.
    const int64_t older = *store_->AddSanction(s);
    if (c.before > 0) {
      ASSERT_EQ(store_->AddNewEvidence(older, lines_of(0, c.before, 1, c.one_second)).stored,
                c.before);
    }
    ASSERT_TRUE(store_->Begin().has_value());
    s.value = *ParseValue("203.0.113." + std::to_string(n));
    const int64_t added = *store_->AddSanction(s);
    const int64_t target = c.before > 0 ? older : added;
    const EvidenceAdded got =
        store_->AddNewEvidence(target, lines_of(0, c.given, c.repeat, c.one_second));
    ASSERT_TRUE(got.ok()) << got.status.error().message();
    // The held lines are the first of those given, so both together make max(before, given)
    // different lines, capped at 20. For 15 and 30 that is 20, of which the call stores 5.
    const int want = std::min(std::max(c.before, c.given), kMaxEvidenceLines);
    EXPECT_EQ(got.stored, want - c.before);
    // The sanction just added, after the older one's call, still gets its own.
    const std::vector<EvidenceLine> own = {Line(301, "own")};
    if (c.before > 0) {
      // The older sanction's call has already reset fresh_sanction_id_, so this one reads the
      // table and uses the guarded insert, for a sanction whose own row is still uncommitted. With
      // no held lines the call above went to this sanction itself, and another line would upset
      // the count below.
      EXPECT_EQ(store_->AddNewEvidence(added, own).stored, 1);
    }
    ASSERT_TRUE(store_->Commit().has_value());

    auto stored = store_->EvidenceFor(target);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(static_cast<int>(stored->size()), want);
    // When every line has the same second, only the insertion order can give this sequence, so it
    // also checks that one statement adds its rows in the order given.
    for (int i = 0; i < want; ++i) {
      EXPECT_EQ((*stored)[i].raw, "line " + std::to_string(i));
      EXPECT_EQ((*stored)[i].at, FromUnixSeconds(c.one_second ? 300 : 300 + i));
      EXPECT_EQ((*stored)[i].fields, (Fields{{"user", "u" + std::to_string(i)}}));
    }
    if (c.before > 0) {
      EXPECT_EQ(store_->EvidenceFor(added)->size(), 1u);
    }
  }
}

// Stored text is valid UTF-8, cut on a character boundary: readers can
// always encode it, and two lines that differ only past the cut are one.
TEST_F(EvidenceTest, RawTextIsStoredValidAndCutOnACharacter) {
  struct Case {
    std::string name;
    std::string raw;
    std::string stored;
  };
  const std::string x1023(1023, 'x');
  // Invalid bytes are replaced before the cut. In the third case the raw text is 1024 bytes, but
  // the three-byte replacement makes it 1026, so the replacement is cut away whole and 1023 bytes
  // stay. In the last, 1021 + 3 is exactly 1024 and nothing is cut.
  const Case cases[] = {
      {"invalid byte replaced", "user \xff root", "user \xef\xbf\xbd root"},
      {"cut character at the end replaced", "port \xe2\x82", "port \xef\xbf\xbd"},
      {"replacement that would cross the bound is cut away", x1023 + "\xff", x1023},
      {"valid text at the bound kept whole", std::string(1021, 'x') + "\xe2\x82\xac",
       std::string(1021, 'x') + "\xe2\x82\xac"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<EvidenceLine> line = {Line(100 + n, c.raw)};
    ASSERT_EQ(store_->AddNewEvidence(id_, line).stored, 1);
    const std::string stored = (*store_->EvidenceFor(id_))[n].raw;
    EXPECT_EQ(stored, c.stored);
    EXPECT_TRUE(text::ValidUTF8(stored));
    EXPECT_LE(stored.size(), kMaxRawBytes);
    // The same line again is recognised by its stored text.
    EXPECT_EQ(store_->AddNewEvidence(id_, line).stored, 0);
    ++n;
  }
}

// An insert that fails part-way ends the call: the lines stored before it
// stay and are counted, beside the error.
TEST_F(EvidenceTest, FailedInsertReportsWhatWasStoredBeforeIt) {
  {
    auto conn = OpenRaw(dir_.File("agent.db"));
    // ABORT undoes the statement that hit the trigger but leaves an open transaction usable, so
    // the lines can then be tried one by one, also inside a batch.
    ASSERT_TRUE(
        conn.Exec("CREATE TRIGGER evidence_refuse BEFORE INSERT ON evidence WHEN NEW.raw = 'boom' "
                  "BEGIN SELECT RAISE(ABORT, 'line refused'); END")
            .has_value());
  }
  struct Case {
    std::string name;
    std::vector<std::string> raws;  // one second apart
    bool in_batch;
    int want_stored;
    std::vector<std::string> want_kept;
  };
  // For a, b, boom, c the single statement for all four is refused and leaves nothing. The lines
  // then go in singly: a and b are stored, boom ends the call and c is never tried.
  const Case cases[] = {
      {"fails after two", {"a", "b", "boom", "c"}, false, 2, {"a", "b"}},
      {"fails first", {"boom", "a"}, false, 0, {}},
      {"skipped duplicates are not counted", {"a", "a", "boom"}, false, 1, {"a"}},
      {"inside a batch the lines before it stay in the batch",
       {"a", "b", "boom", "c"},
       true,
       2,
       {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sanction s;
    s.value = *ParseValue("198.51.100.9");
    s.origin = "ssh-auth";
    s.end = FromUnixSeconds(1000);
    const int64_t id = *store_->AddSanction(s);
    std::vector<EvidenceLine> lines;
    // All lines get second 100, which is what makes the repeated a a duplicate.
    for (const std::string& raw : c.raws) lines.push_back(Line(100, raw));
    if (c.in_batch) {
      ASSERT_TRUE(store_->Begin().has_value());
    }

    const EvidenceAdded added = store_->AddNewEvidence(id, lines);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.stored, c.want_stored);
    EXPECT_TRUE(added.status.error().message().starts_with("store: add evidence: "))
        << added.status.error().message();
    // The wrapped error must still carry the database's own message after the prefix.
    EXPECT_NE(added.status.error().message().find("line refused"), std::string::npos);
    if (c.in_batch) {
      // One write for each line that went in: neither the refused statement for all the lines nor
      // the refused single one is counted.
      EXPECT_EQ(store_->Writes(), c.want_stored);
      ASSERT_TRUE(store_->Commit().has_value());
    }

    // A second store sees only what was committed, so this shows that the kept lines reached the
    // file and, for the batch, that it could still be committed after the refusal.
    auto reader = Store::OpenReadOnly(dir_.File("agent.db"));
    ASSERT_TRUE(reader.has_value());
    auto read = reader->EvidenceFor(id);
    ASSERT_TRUE(read.has_value());
    std::vector<std::string> kept;
    for (const auto& line : *read) kept.push_back(line.raw);
    EXPECT_EQ(kept, c.want_kept);

    // The lines stored above are now skipped as duplicates, but boom is still new and is refused
    // again. AddEvidence returns only the status, without the count.
    auto plain = store_->AddEvidence(id, lines);
    ASSERT_FALSE(plain.has_value());
    EXPECT_TRUE(plain.error().message().starts_with("store: add evidence: "))
        << plain.error().message();
  }
}

TEST_F(EvidenceTest, FailedReadOfStoredLinesReportsNone) {
  // A closed store makes every later call fail. The prefix is the same whether adding fails at
  // reading the held lines or at inserting, and nothing is counted either way.
  ASSERT_TRUE(store_->Close().has_value());
  std::vector<EvidenceLine> lines = {Line(100, "a")};
  const EvidenceAdded added = store_->AddNewEvidence(id_, lines);
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.stored, 0);
  EXPECT_TRUE(added.status.error().message().starts_with("store: add evidence: "))
      << added.status.error().message();
  auto read = store_->EvidenceFor(id_);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message().starts_with("store: evidence: ")) << read.error().message();
}

}  // namespace
}  // namespace korvantile::store
