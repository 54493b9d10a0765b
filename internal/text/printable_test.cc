/*
 * Table tests that compare whole results of Printable and Abridge with fixed expectations. The
 * Printable rows set replaced characters beside neighbours that must pass, and each result is fed
 * back in to show that a second pass changes nothing. The Abridge rows sit around a limit of eight
 * bytes.
 */
#include "internal/text/printable.h"

#include <gtest/gtest.h>

namespace korvantile::text {
namespace {

TEST(Printable, WhatATerminalWouldObeyIsShownAsADot) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A string_view built from a plain literal stops at the first NUL, so the row holding one gives
  // its length of 3.
  const Case cases[] = {
      {"", ""},
      {"plain\ttext é € 😀", "plain\ttext é € 😀"},
      {"\x1b]0;owned\x07\x1b[2J", "·]0;owned··[2J"},
      {"a\nb\rc\x7f", "a·b·c·"},
      {"\xc2\x9b"
       "2J",
       "·2J"},                                       // U+009B, the 8-bit CSI
      {"\xc2\x80\xc2\x9f\xc2\xa0", "··\u00a0"},      // C1 ends at U+009F
      {"\u202eevil\u202c", "·evil·"},                // right-to-left override
      {"\u2066\u2067\u2068\u2069", "····"},          // isolates
      {"\u200e\u200f\u061c", "···"},                 // marks
      {"\u202a\u202b\u202d", "···"},                 // embeddings
      {"\u2029\u2065\u206a", "\u2029\u2065\u206a"},  // neighbours pass
      {"\xff\xfe", "\uFFFD\uFFFD"},                  // one per bad byte
      {"a\xe2\x82", "a\uFFFD\uFFFD"},                // truncated sequence
      {"\xc0\x9b", "\uFFFD\uFFFD"},                  // overlong form of ESC
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},        // surrogate
      {"real \xef\xbf\xbd", "real \xef\xbf\xbd"},
      {std::string_view("a\0b", 3), "a·b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printable(c.in), c.out) << c.in;
    EXPECT_EQ(Printable(Printable(c.in)), Printable(c.in)) << c.in;
  }
}

TEST(Abridge, CutsOnACharacterAndSaysSo) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  // The ellipsis takes 3 of the 8 bytes and leaves 5: "12€45678" keeps "12€", exactly 5 bytes.
  const Case cases[] = {
      {"", 8, ""},
      {"12345678", 8, "12345678"},
      {"123456789", 8, "12345…"},
      {"1234€€€", 8, "1234…"},  // the euro at 4..6 would end past the room
      {"12€45678", 8, "12€…"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", 8, "\xff\xff\xff\xff\xff…"},
  };
  for (const Case& c : cases) {
    const std::string got = Abridge(c.in, c.max);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_LE(got.size(), c.max) << c.in;
  }
  // ASCII can be cut at any byte, so the result fills the limit: 4093 letters and the ellipsis.
  const std::string body(5'000'000, 'x');
  EXPECT_EQ(Abridge(body, 4096).size(), 4096u);
}

}  // namespace
}  // namespace korvantile::text
