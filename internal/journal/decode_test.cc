/*
 * Checks the decoding of journalctl's JSON output at two levels. DecodeLine gets single records,
 * built mostly by Record, and must fill an Entry or reject the line. Decoder gets whole streams
 * through read callbacks and must hand over the usable records in order, count what it passed over
 * and report a failed read. StringSource cuts one text into pieces of a chosen size, so line
 * splitting is tested apart from record content.
 */
#include "internal/journal/decode.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvantile::journal {
namespace {

// A stream over text, handed out in pieces of at most `piece` bytes.
ReadFn StringSource(const std::string& text, size_t piece) {
  // The position sits behind a shared pointer because the lambda is not mutable, and copies of the
  // reader then advance through the text together. The text itself is held by reference, so it
  // must outlive the reader.
  auto pos = std::make_shared<size_t>(0);
  return [&text, piece, pos](std::span<char> buf) -> errors::Result<size_t> {
    // With ten bytes of text and a piece of 4, the calls give 4, 4, 2 and then 0, which ends the
    // stream.
    const size_t n = std::min({buf.size(), piece, text.size() - *pos});
    std::copy_n(text.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// The message goes in as raw JSON, so a caller passes its own quotes and can also pass null, a
// list or an object; extra holds further members without a leading comma.
std::string Record(std::string_view cursor, std::string_view message_json,
                   std::string_view extra = "") {
  std::string s = R"({"__CURSOR":")" + std::string(cursor) +
                  R"(","__REALTIME_TIMESTAMP":"1796454489123456","MESSAGE":)" +
                  std::string(message_json);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

TEST(DecodeLine, ReadsTheKnownKeysAndSkipsUnusableRecords) {
  struct Case {
    const char* name;
    std::string line;
    bool usable;
    std::string message = "";
  };
  // In the byte list 104 and 105 become h and i, and 255 stays one raw byte. The overflowing time
  // still fits 64 bits as microseconds, but not once multiplied by 1000.
  const Case cases[] = {
      {"string message", Record("c1", R"("hello")"), true, "hello"},
      {"byte array message", Record("c1", "[104,105,255]"), true, "hi\xff"},
      {"null message", Record("c1", "null"), true, ""},
      {"missing message", R"({"__CURSOR":"c","__REALTIME_TIMESTAMP":"1"})", false},
      {"message of another type", Record("c1", "{}"), false},
      {"byte out of range", Record("c1", "[256]"), false},
      {"byte that is a fraction", Record("c1", "[1.5]"), false},
      {"empty cursor", Record("", R"("m")"), false},
      {"missing cursor", R"({"__REALTIME_TIMESTAMP":"1","MESSAGE":"m"})", false},
      {"time not decimal", R"({"__CURSOR":"c","__REALTIME_TIMESTAMP":"12x","MESSAGE":"m"})", false},
      {"time as a number", R"({"__CURSOR":"c","__REALTIME_TIMESTAMP":12,"MESSAGE":"m"})", false},
      {"time overflowing nanoseconds",
       R"({"__CURSOR":"c","__REALTIME_TIMESTAMP":"9223372036854775807","MESSAGE":"m"})", false},
      {"pid as a number", Record("c1", R"("m")", R"("_PID":42)"), false},
      {"identifier as a list", Record("c1", R"("m")", R"("SYSLOG_IDENTIFIER":["a","b"])"), false},
      {"unknown keys of any type", Record("c1", R"("m")", R"("X":[1,{}],"_UID":0)"), true, "m"},
      {"not an object", R"(["a"])", false},
      {"not JSON", "Dec  5 plain text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = DecodeLine(c.line);
    ASSERT_EQ(e.has_value(), c.usable);
    if (e) {
      EXPECT_EQ(e->message, c.message);
    }
  }
}

TEST(DecodeLine, FillsEveryField) {
  auto e = DecodeLine(Record(
      "s=1;i=2", R"("Failed")",
      R"("_SYSTEMD_UNIT":"ssh.service","SYSLOG_IDENTIFIER":"sshd","_PID":"42","_HOSTNAME":"web1")"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->cursor, "s=1;i=2");
  // The record's microseconds times 1000, hence the three added zeros.
  EXPECT_EQ(e->unix_nanos, 1796454489123456000);
  EXPECT_EQ(e->unit, "ssh.service");
  EXPECT_EQ(e->ident, "sshd");
  EXPECT_EQ(e->pid, "42");
  EXPECT_EQ(e->host, "web1");
}

TEST(Decoder, SplitsLinesAndPassesOverOversizedRecords) {
  const std::string huge = Record("big", "\"" + std::string(kMaxLineBytes + 10, 'x') + "\"");
  // Exactly at the limit (its carriage return aside): still read.
  const size_t frame = Record("edge", "\"\"").size();
  // frame already counts the quotes of the empty message, so this many letters bring the line to
  // exactly kMaxLineBytes.
  const std::string at_limit =
      Record("edge", "\"" + std::string(kMaxLineBytes - frame, 'p') + "\"");
  ASSERT_EQ(at_limit.size(), kMaxLineBytes);

  const std::string stream = Record("a", R"("one")") + "\r\n" + "garbage\n\n" + huge + "\n" +
                             Record("b", R"("two")") + "\n" + at_limit + "\r\n" +
                             Record("c", R"("last, no newline")");
  // The results must be the same wherever a read ends, also inside the oversized record.
  for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{4093}}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> cursors;
    Decoder d([&](Entry&& e) { cursors.push_back(e.cursor); });
    ASSERT_TRUE(d.Decode(StringSource(stream, piece)));
    EXPECT_EQ(cursors, (std::vector<std::string>{"a", "b", "edge", "c"}));
    // This record is counted here and once more in Skipped.
    EXPECT_EQ(d.Oversized(), 1);
    EXPECT_EQ(d.Skipped(), 3);  // garbage, the empty line, the oversized record
  }
}

TEST(Decoder, GivesTheReadError) {
  int calls = 0;
  std::vector<std::string> cursors;
  Decoder d([&](Entry&& e) { cursors.push_back(e.cursor); });
  const std::string first = Record("a", R"("m")") + "\n";
  auto st = d.Decode([&](std::span<char> buf) -> errors::Result<size_t> {
    // The first call delivers one whole line and the second fails; the record read before the
    // error must still reach the callback.
    if (calls++ > 0) return errors::Fail("broken pipe");
    std::copy(first.begin(), first.end(), buf.begin());
    return first.size();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read journal: broken pipe");
  EXPECT_EQ(cursors, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace korvantile::journal
