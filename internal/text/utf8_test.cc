/*
 * Tests the UTF-8 helpers on valid, truncated, overlong and out-of-range input. Most tables share
 * kMixed, which has one character of each encoded length, so limits can fall at and inside
 * characters of every size. The last test sends characters through AppendRune and back through
 * DecodeRune.
 */
#include "internal/text/utf8.h"

#include <gtest/gtest.h>

namespace korvantile::text {
namespace {

// "h", "é" (2 bytes), "€" (3 bytes), "😀" (4 bytes).
constexpr std::string_view kMixed = "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(UTF8, ValidityAndCount) {
  struct Case {
    std::string_view in;
    bool valid;
    size_t runes;
  };
  // In the row with the euro after fifteen ASCII bytes, its lead byte is the last of the second
  // eight-byte word, so ValidUTF8 must leave the fast path and step singly.
  const Case cases[] = {
      {"", true, 0},
      {"hello", true, 5},
      {kMixed, true, 4},
      {"\xEF\xBF\xBD", true, 1},  // a real U+FFFD
      {"\xff\xfe", false, 2},
      {"a\xE2\x82", false, 3},  // truncated: each byte counts
      {"\xC0\x80", false, 2},   // overlong NUL
      {"\xED\xBF\xBF", false, 3},
      {"\xF4\x8F\xBF\xBF", true, 1},  // U+10FFFF, the last character
      {"\xF5\x80\x80\x80", false, 4},
      // Long runs of ASCII, read eight bytes at a time, around what is not.
      {"0123456789abcdefghij", true, 20},
      {"01234567\xff" "9abcdef", false, 16},
      {"0123456789abcdef\xC3\xA9xyz", true, 20},
      {"0123456789abcde\xE2\x82\xACxyz", true, 19},
      {"0123456789abcdef\xE2\x82", false, 18},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(RuneCount(c.in), c.runes) << c.in;
  }
}

TEST(UTF8, CutNeverEndsInsideACharacter) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view bytes_cut;
    std::string_view runes_cut;
  };
  // One max serves as a byte limit for CutBytes and a character limit for CutRunes. In kMixed
  // characters start at bytes 0, 1, 3 and 6 and the text ends at 10, so max 2 gives "h" by bytes
  // but "hé" by characters.
  const Case cases[] = {
      {kMixed, 0, "", ""},
      {kMixed, 1, "h", "h"},
      {kMixed, 2, "h", "h\xC3\xA9"},
      {kMixed, 3, "h\xC3\xA9", "h\xC3\xA9\xE2\x82\xAC"},
      {kMixed, 5, "h\xC3\xA9", kMixed},
      {kMixed, 6, "h\xC3\xA9\xE2\x82\xAC", kMixed},
      {kMixed, 9, "h\xC3\xA9\xE2\x82\xAC", kMixed},
      {kMixed, 10, kMixed, kMixed},
      {kMixed, 100, kMixed, kMixed},
      // Invalid bytes are characters of one byte: a cut after them is fine.
      {"a\xE2\x82z", 2, "a\xE2", "a\xE2"},
      {"\xff\xff\xff", 2, "\xff\xff", "\xff\xff"},
      {"\x80\x80\x80\x80x", 4, "\x80\x80\x80\x80", "\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutBytes(c.in, c.max), c.bytes_cut) << "max " << c.max << " of " << c.in;
    EXPECT_EQ(CutRunes(c.in, c.max), c.runes_cut) << "max " << c.max << " of " << c.in;
  }
}

TEST(UTF8, ToValidReplacesEachInvalidRun) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A run of bad bytes gives one U+FFFD, unlike RuneCount, which counts each byte. The literals
  // are split before "b" because a hex escape would take that letter as another digit.
  const Case cases[] = {
      {"", ""},
      {kMixed, kMixed},
      {"a\xff\xfe"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xC3\xA9\xff\xC3\xA9\xC0", "\xC3\xA9\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const std::string got = ToValidUTF8(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(ValidUTF8(got));
  }
}

TEST(UTF8, DecodeAndAppendAgree) {
  // The values cover encoded lengths 1 to 4, including U+FFFF and U+10FFFF, the last of three and
  // of four bytes.
  for (char32_t r : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\uffff', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(&s, r);
    char32_t back = 0;
    EXPECT_EQ(DecodeRune(s, &back), s.size());
    EXPECT_EQ(back, r);
  }
  std::string s;
  // A surrogate and a value past the last character are each written as U+FFFD.
  AppendRune(&s, 0xD800);
  AppendRune(&s, 0x110000);
  EXPECT_EQ(s, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace korvantile::text
