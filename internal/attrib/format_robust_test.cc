// Mutated format lines and access-log lines: ParseFormat gives a Format or a
// fault, Read gives an entry or nothing, and an entry read holds what the
// format promises.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/attrib/format.h"
#include "internal/testutil/mutator.h"

namespace korvantile::attrib {
namespace {

// Each format is paired by index with the line of kLines that it reads, and MutatedLinesReadOrNot
// relies on this: a format added here needs its own line at the same place there. Between them
// they cover both time variables, a quoted request and an address joined to its port by a colon.
const std::vector<std::string> kFormats = {
    R"($remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent )"
    R"("$http_referer" "$http_user_agent" $remote_port $host)",
    "$time_iso8601 $remote_addr $remote_port $host \"$request\"",
    "[$time_local] $remote_addr:$remote_port $host",
};

const std::vector<std::string> kLines = {
    "198.51.100.7 - - [07/Oct/2025:13:55:36 +0200] \"GET / HTTP/1.1\" 200 12 \"-\" \"curl\" 51234 "
    "example.org",
    "2025-10-07T13:55:36Z 2001:db8::1 443 example.org \"POST /login HTTP/2\"",
    "[07/Oct/2025:13:55:36 -0700] 192.0.2.1:65535 www.example.org",
};

// Pattern metacharacters and the format's own marks.
const std::vector<std::string> kTokens = {"$",
                                          "$remote_addr",
                                          "$remote_port",
                                          "$time_local",
                                          "$time_iso8601",
                                          "$host",
                                          "$request",
                                          "${",
                                          "(",
                                          ")",
                                          "(?P<x>",
                                          "[",
                                          "]",
                                          "\\",
                                          "^",
                                          "|",
                                          "*",
                                          "+",
                                          "?",
                                          "{1000}",
                                          "{",
                                          "}",
                                          "\"",
                                          ":",
                                          "65536",
                                          "0",
                                          "+99:99"};

// Checks only what holds for an entry of any format. Request and host are left out, since a format
// may lack those variables and then leaves them empty.
void CheckEntry(const Entry& e) {
  EXPECT_GE(e.port, 1);
  EXPECT_LE(e.port, 65535);
  EXPECT_FALSE(e.ip.empty());
}

TEST(FormatRobust, MutatedFormatsParseOrFault) {
  testutil::Mutator mut(1101, kTokens);
  int compiled = 0;
  for (int i = 0; i < 1500; ++i) {
    const std::string format = mut.Mutate(mut.Pick(kFormats));
    SCOPED_TRACE(::testing::PrintToString(format));
    auto f = ParseFormat(format);
    if (!f) {
      EXPECT_FALSE(f.error().message().empty());
      continue;
    }
    // Counts the mutated formats that still parse. Were it to stay at zero, the reads below would
    // never have run, which the check after the loop catches.
    ++compiled;
    // A format that still parses need not fit these lines any more, so a read without an entry is
    // fine.
    for (const std::string& line : kLines) {
      if (auto e = f->Read(line)) CheckEntry(*e);
      if (auto e = f->Read(mut.Mutate(line))) CheckEntry(*e);
    }
  }
  EXPECT_GT(compiled, 0);
}

TEST(FormatRobust, MutatedLinesReadOrNot) {
  testutil::Mutator mut(1102, kTokens);
  std::vector<Format> formats;
  for (const std::string& text : kFormats) {
    auto f = ParseFormat(text);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    formats.push_back(*f);
  }
  for (size_t k = 0; k < formats.size(); ++k) {
    // The unchanged line must read first: otherwise the cuts and mutations below could all give
    // nothing and still pass.
    ASSERT_TRUE(formats[k].Read(kLines[k]).has_value()) << kLines[k];
    for (size_t len = 0; len <= kLines[k].size(); ++len) {
      if (auto e = formats[k].Read(std::string_view(kLines[k]).substr(0, len))) CheckEntry(*e);
    }
    for (int i = 0; i < 1500; ++i) {
      const std::string line = mut.Mutate(kLines[k]);
      SCOPED_TRACE(::testing::PrintToString(line));
      if (auto e = formats[k].Read(line)) CheckEntry(*e);
    }
  }
}

}  // namespace
}  // namespace korvantile::attrib
