/*
 * Checks how a format line becomes a pattern and how that pattern turns access-log lines into
 * entries. A format text goes through ParseFormat, which gives either a fault, compared by its
 * exact message, or a Format whose Read gives an entry or nothing. The table of lines compares
 * whole entries, so a wrong value in one field fails the case even when the others are right.
 * Expected entries list address, Unix second, port, request and host, in that order.
 */
#include "internal/attrib/format.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvantile::attrib {
namespace {

// The usual combined access-log format with the client port and host added.
constexpr std::string_view kCombined =
    R"($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )"
    R"("$http_referer" "$http_user_agent" $remote_port $host)";

// The message shows the order of the checks: a blank format first, then address and port, then the
// time. "$remote_addr $host" lacks both a port and a time, yet its fault names the address and
// port.
TEST(ParseFormatTest, Refusals) {
  struct Case {
    std::string format;
    std::string message;
  };
  const Case cases[] = {
      {"",
       "an attribution format is the log_format line: $time_iso8601 $remote_addr $remote_port …"},
      {" \t\n",
       "an attribution format is the log_format line: $time_iso8601 $remote_addr $remote_port …"},
      // The address-and-port check comes first, even with no time either.
      {"$remote_addr $host", "an attribution format needs $remote_addr and $remote_port"},
      {"$remote_addr [$time_local]", "an attribution format needs $remote_addr and $remote_port"},
      {"$remote_port $time_iso8601", "an attribution format needs $remote_addr and $remote_port"},
      {"$remote_addr $remote_port $host",
       "an attribution format needs the time: $time_iso8601 or $time_local"},
      // Neither a brace nor a capital starts a variable.
      {"${remote_addr} $remote_port $time_iso8601",
       "an attribution format needs $remote_addr and $remote_port"},
      {"$Remote_addr $remote_port $time_iso8601",
       "an attribution format needs $remote_addr and $remote_port"},
  };
  for (const Case& c : cases) {
    auto f = ParseFormat(c.format);
    // A format wrongly accepted has no fault to read, so the test must stop here before error() is
    // called.
    ASSERT_FALSE(f.has_value()) << c.format;
    EXPECT_EQ(f.error().message(), c.message) << c.format;
  }
}

// Each of the ten variables takes a group, also those an Entry has no field for, so the port is
// group 9 and the host group 10. The text around a variable shapes its group: up to the closing
// quote, possibly empty, or up to the closing bracket, at least one character. Elsewhere it is a
// run without spaces, or digits for the port.
TEST(ParseFormatTest, CombinedFormatGroups) {
  auto f = ParseFormat(kCombined);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // The pattern is anchored at its start only, which lets a line go on after $host, as with the
  // rt=0.003 case in the next test.
  EXPECT_EQ(
      f->pattern(),
      R"(^(\S+)\ \-\ (\S+)\ \[([^\]]+)\]\ \"([^"]*)\"\ (\S+)\ (\S+)\ \"([^"]*)\"\ \"([^"]*)\"\ (\d+)\ (\S+))");
}

TEST(FormatReadTest, Lines) {
  struct Case {
    std::string name;
    std::string_view format;
    std::string line;
    std::optional<Entry> want;
  };
  // Has no $request, so entries read with it carry an empty request.
  const std::string_view iso = "$time_iso8601 $remote_addr $remote_port $host";
  // Times are compared in UTC: 13:55:36 +0200 on 10 October is 11:55:36, second 1760097336. On 7
  // October 13:55:36Z is 1759845336, and the same clock time at +02:00 is 7200 less, 1759838136,
  // with .999 cut off rather than rounded up.
  const Case cases[] = {
      {"combined", kCombined,
       R"(203.0.113.9 - - [10/Oct/2025:13:55:36 +0200] "GET /a?b=1 HTTP/1.1" 200 512 "-" "curl/8" 51234 shop.example)",
       Entry{"203.0.113.9", 1760097336, 51234, "GET /a?b=1 HTTP/1.1", "shop.example"}},
      {"more text after the format", kCombined,
       R"(203.0.113.9 - - [10/Oct/2025:13:55:36 +0200] "GET / HTTP/1.1" 200 5 "-" "x" 80 h rt=0.003)",
       Entry{"203.0.113.9", 1760097336, 80, "GET / HTTP/1.1", "h"}},
      {"address kept as written", iso, "2025-10-07T13:55:36Z ::ffff:203.0.113.9 443 a",
       Entry{"::ffff:203.0.113.9", 1759845336, 443, "", "a"}},
      {"fraction dropped, offset applied", iso,
       "2025-10-07T13:55:36.999+02:00 198.51.100.1 65535 a",
       Entry{"198.51.100.1", 1759838136, 65535, "", "a"}},
      {"iso wins over local", "$time_iso8601 [$time_local] $remote_addr $remote_port",
       "2025-10-07T13:55:36Z [10/Oct/2025:13:55:36 +0200] 198.51.100.1 1",
       Entry{"198.51.100.1", 1759845336, 1, "", ""}},
      {"unquoted request is one word", "$time_iso8601 $remote_addr $remote_port $request",
       "2025-10-07T13:55:36Z 198.51.100.1 1 GET", Entry{"198.51.100.1", 1759845336, 1, "GET", ""}},
      {"port 0", iso, "2025-10-07T13:55:36Z 198.51.100.1 0 a", std::nullopt},
      {"port 70000", iso, "2025-10-07T13:55:36Z 198.51.100.1 70000 a", std::nullopt},
      // Leading zeros are read; a number too long for a port is refused
      // without overflowing.
      {"port with leading zeros", iso, "2025-10-07T13:55:36Z 198.51.100.1 000000000000443 a",
       Entry{"198.51.100.1", 1759845336, 443, "", "a"}},
      {"port of zeros only", iso, "2025-10-07T13:55:36Z 198.51.100.1 0000000 a", std::nullopt},
      {"port above the range after zeros", iso, "2025-10-07T13:55:36Z 198.51.100.1 065536 a",
       std::nullopt},
      {"port too long to be a number", iso,
       "2025-10-07T13:55:36Z 198.51.100.1 99999999999999999999999 a", std::nullopt},
      {"iso time far ahead", iso, "2300-01-01T00:00:00Z 198.51.100.1 443 a",
       Entry{"198.51.100.1", 10413792000, 443, "", "a"}},
      {"local time with a one-digit day", kCombined,
       R"(203.0.113.9 - - [1/Oct/2025:13:55:36 +0200] "GET / HTTP/1.1" 200 512 "-" "curl/8" 51234 shop)",
       std::nullopt},
      {"iso time malformed", iso, "2025-10-07 198.51.100.1 443 a", std::nullopt},
      {"local time malformed", kCombined,
       R"(203.0.113.9 - - [10/Okt/2025:13:55:36 +0200] "GET / HTTP/1.1" 200 512 "-" "curl/8" 51234 shop)",
       std::nullopt},
      {"local time without zone", kCombined,
       R"(203.0.113.9 - - [10/Oct/2025:13:55:36] "GET / HTTP/1.1" 200 512 "-" "curl/8" 51234 shop)",
       std::nullopt},
      {"local time with a Z zone", kCombined,
       R"(203.0.113.9 - - [10/Oct/2025:13:55:36 Z] "GET / HTTP/1.1" 200 512 "-" "curl/8" 51234 shop)",
       std::nullopt},
      {"local time with a colon in its offset", kCombined,
       R"(203.0.113.9 - - [10/Oct/2025:13:55:36 +02:00] "GET / HTTP/1.1" 200 512 "-" "curl/8" 51234 shop)",
       std::nullopt},
      // Lines are read byte by byte: a raw byte that is not UTF-8 neither
      // stops a line from being read nor breaks the format's literal text.
      {"raw byte in a quoted field", kCombined,
       "203.0.113.9 - - [10/Oct/2025:13:55:36 +0200] \"GET /\xff HTTP/1.1\" 200 5 \"-\" \"ua\xfe\" "
       "80 h",
       Entry{"203.0.113.9", 1760097336, 80, "GET /\xff HTTP/1.1", "h"}},
      {"raw byte in the format's literal text", "$time_iso8601 \xff $remote_addr $remote_port",
       "2025-10-07T13:55:36Z \xff 198.51.100.1 443",
       Entry{"198.51.100.1", 1759845336, 443, "", ""}},
      {"UTF-8 literal text", "$time_iso8601 \xc2\xbb $remote_addr $remote_port",
       "2025-10-07T13:55:36Z \xc2\xbb 198.51.100.1 443",
       Entry{"198.51.100.1", 1759845336, 443, "", ""}},
      {"line does not fit", kCombined, "not an access log line", std::nullopt},
      {"empty line", iso, "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto f = ParseFormat(c.format);
    // The format must parse even where no entry is wanted, so that an empty result comes from Read
    // and not from a refused format.
    ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
    auto got = f->Read(c.line);
    // Once both sides agree on having an entry, *c.want can be read whenever got holds one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    }
  }
}

TEST(FormatReadTest, VariableWrittenTwiceIsReadAtItsLastPlace) {
  auto f = ParseFormat("$remote_port $time_iso8601 $remote_addr $remote_port");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // Both numbers are valid ports, so the result tells which place was read.
  auto got = f->Read("1111 2025-10-07T13:55:36Z 198.51.100.1 2222");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->port, 2222);
}

// A long format line (many variables before the ones read) parses and reads
// like a short one.
TEST(FormatReadTest, ManyVariablesBeforeTheOnesRead) {
  // With one group for each variable, $v0 to $v79 take groups 1 to 80, which puts the time,
  // address, port and host at 81 to 84.
  std::string format, line;
  for (int i = 0; i < 80; ++i) {
    format += "$v" + std::to_string(i) + " ";
    line += "x" + std::to_string(i) + " ";
  }
  format += "$time_iso8601 $remote_addr $remote_port \"$host\"";
  line += "2025-10-07T13:55:36Z 198.51.100.1 443 \"shop.example\"";
  auto f = ParseFormat(format);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // A read without an entry compares unequal to the expected one, so it needs no check of its own.
  // The quotes around $host are literal text and stay out of the host.
  EXPECT_EQ(f->Read(line), (Entry{"198.51.100.1", 1759845336, 443, "", "shop.example"}));
}

}  // namespace
}  // namespace korvantile::attrib
