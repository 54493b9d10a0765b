/*
 * Table tests for both quoting forms, each comparing the exact output. The Quote rows go from
 * plain text through short and hex escapes to valid but hidden characters and invalid UTF-8. The
 * ShellQuote rows cover bare words, the empty word and words with characters special to a shell. A
 * last test checks that appending leaves earlier text in place.
 */
#include "internal/text/quote.h"

#include <gtest/gtest.h>

namespace korvantile::text {
namespace {

TEST(Quote, EscapesAsMessagesShowValues) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Raw strings show the expected escapes as they are printed. Rows whose output holds real
  // non-ASCII bytes need ordinary literals, because a raw string would keep \xC3 as four
  // characters. The last row shows decoding resume right after a bad byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("nul\0end", 7), R"("nul\x00end")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      // Printable non-ASCII stays as written.
      {"caf\xC3\xA9 \xE2\x80\x94 \xC2\xB5s \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x80\x94 \xC2\xB5s \xF0\x9F\x98\x80\""},
      // C1 controls and invisible or line-breaking characters.
      {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u0080\u0085\u009f")"},
      {"\xC2\xAD\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF", R"("\u00ad\u2028\u2029\ufeff")"},
      // Bidirectional controls, which reorder what a terminal shows after them.
      {"a\xE2\x80\xAEgpj.exe", R"("a\u202egpj.exe")"},
      {"\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9",
       R"("\u061c\u200e\u200f\u202a\u2066\u2069")"},
      // Invalid UTF-8, byte by byte.
      {"\xff", R"("\xff")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"ok\xE2\x82", R"("ok\xe2\x82")"},              // cut inside a character
      {"\xC3\xA9\xff\xC3\xA9", "\"\xC3\xA9\\xff\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(ShellQuote, AShellReadsTheWordBack) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The first three words use only characters that may stay bare. Within single quotes the dollar
  // sign, backquote, backslash and newline are literal, so only the quote in "it's" needs more
  // than wrapping.
  const Case cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"-state=/var/lib/k/agent.db", "-state=/var/lib/k/agent.db"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", R"('it'\''s')"},
      {"$HOME `id` \"\\ * ~ ; | &", R"('$HOME `id` "\ * ~ ; | &')"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

TEST(Quote, AppendKeepsWhatIsThere) {
  std::string out = "name=";
  AppendQuoted(&out, "x y");
  EXPECT_EQ(out, R"(name="x y")");
}

}  // namespace
}  // namespace korvantile::text
