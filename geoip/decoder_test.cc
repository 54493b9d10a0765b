/*
 * Feeds the decoder hand-built byte strings and checks either the whole value that comes out or
 * the exact error message. The w:: helpers write encoded values as strings, and DecodeText turns
 * one into bytes and decodes it at a chosen offset with a fresh Decoder. The table-driven tests
 * cover values that decode, the four pointer sizes and inputs that must be refused, among them
 * small files built to exhaust the depth, value and text limits. The last test keeps one Decoder
 * across calls to show that its limits start afresh.
 */
#include "geoip/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geoip/db_writer_testing.h"

namespace korvantile::geoip {
namespace {

namespace w = testing;

Value T(std::string s) { return Value(std::move(s)); }
// Unsigned numbers of 16, 32, 64 and 128 bits are all expected as one uint64_t, so the stored
// width does not show in the result.
Value U(uint64_t u) { return Value(u); }

// Hides the type of the same name inside this namespace, which is why the bytes case below has to
// spell geoip::Bytes.
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The Decoder keeps only a span, so the bytes need a named vector that lives through the Decode
// call.
errors::Result<Value> DecodeText(const std::string& file, uint64_t base = 0, uint64_t at = 0) {
  const auto bytes = Bytes(file);
  return Decoder(bytes, base).Decode(at);
}

// n tables, one inside the other, around a text.
std::string Nested(int n) {
  // The text takes a level of its own: in Nested(32) it sits at depth 32, the last that decodes,
  // and in Nested(33) at depth 33, one too deep.
  std::string v = w::Text("core");
  for (int i = 0; i < n; ++i) v = w::Map({{"k", v}});
  return v;
}

TEST(DecoderTest, Values) {
  struct Case {
    std::string name;
    std::string file;
    Value want;
    // Set only for the pointer case, whose list starts at byte 3, behind the text its first item
    // points back to.
    uint64_t at = 0;  // where the value starts
  };
  // The text lengths sit where the size encoding grows: 29 is the first to need one extra size
  // byte, 285 (29 + 256) the first to need two and 65821 (285 + 65536) the first to need three.
  const Case cases[] = {
      {"text", w::Text("Europe"), T("Europe")},
      {"empty text", w::Text(""), T("")},
      {"text of 29 bytes", w::Text(std::string(29, 'a')), T(std::string(29, 'a'))},
      {"text of 285 bytes", w::Text(std::string(285, 'b')), T(std::string(285, 'b'))},
      {"text of 65821 bytes", w::Text(std::string(65821, 'c')), T(std::string(65821, 'c'))},
      {"bytes", w::Bytes("\x01\x02"), Value(geoip::Bytes{1, 2})},
      {"double", w::Double(48.8566), Value(48.8566)},
      {"float", w::Float(2.5f), Value(2.5f)},
      {"uint16", w::U16(443), U(443)},
      {"uint32", w::U32(4294967295u), U(4294967295u)},
      {"uint32 of zero bytes", w::UintN(6, 0, 0), U(0)},
      {"uint64", w::U64(1ull << 40), U(1ull << 40)},
      {"uint128 keeps its high-order 8 bytes",
       w::Control(10, 16) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) +
           std::string(8, '\xff'),
       U(0x0102030405060708ull)},
      {"int32 of 4 bytes is signed", w::I32Bytes("\xff\xff\xff\xff"), Value(int32_t{-1})},
      {"int32 of 2 bytes is not sign-extended", w::I32Bytes("\xff\xff"), Value(int32_t{65535})},
      // A boolean's size is its value, yet it must not reach past the end.
      {"true", w::Bool(true) + "\x01", Value(true)},
      {"false", w::Bool(false), Value(false)},
      {"data cache container", w::Control(12, 0), Value()},
      {"end marker", w::Control(13, 0), Value()},
      {"table sorted by key", w::Map({{"b", w::U16(2)}, {"a", w::U16(1)}}),
       Value(Map{{"a", U(1)}, {"b", U(2)}})},
      {"later duplicate key wins", w::Map({{"a", w::U16(1)}, {"a", w::U16(2)}}),
       Value(Map{{"a", U(2)}})},
      {"number key stored under the empty key", w::MapRaw({{w::U16(7), w::Text("x")}}),
       Value(Map{{"", T("x")}})},
      {"list", w::Array({w::Text("en"), w::U16(3)}), Value(List{T("en"), U(3)})},
      {"decoding goes on after a pointer, not after its target",
       w::Text("de") + w::Array({w::Pointer(0), w::Text("fr")}), Value(List{T("de"), T("fr")}),
       w::Text("de").size()},
      {"nesting of 33 levels", Nested(32),
       [] {
         Value v = T("core");
         for (int i = 0; i < 32; ++i) v = Value(Map{{"k", v}});
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeText(c.file, 0, c.at);
    // Must be an ASSERT, since the next line dereferences the result; the first refusal therefore
    // ends the test.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DecoderTest, PointerSizes) {
  struct Case {
    std::string name;
    std::string pointer;
    uint64_t target;
  };
  // Each size starts where the smaller one stops. Size 0 reaches 7 * 256 + 255 = 2047, so size 1
  // adds 2048; that reaches 7 * 65536 + 65535 + 2048 = 526335, so size 2 adds 526336.
  const Case cases[] = {
      {"size 0", w::PointerRaw(0, 5, 0x10), 5 * 256 + 0x10},
      {"size 1 of zeros is 2048", w::PointerRaw(1, 0, 0), 2048},
      {"size 1 with v", w::PointerRaw(1, 1, 0x0102), 65536 + 0x0102 + 2048},
      {"size 2 of zeros is 526336", w::PointerRaw(2, 0, 0), 526336},
      {"size 3 ignores v", w::PointerRaw(3, 7, 600000), 600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // base 100: the pointer sits before the data section it counts from.
    const uint64_t base = 100;
    std::string file = c.pointer;
    // Zeros fill the gap up to the target: for size 0 the text lands at 100 + 1296 = 1396. A
    // decoder that forgot the base, or the amount a size adds, would read zeros instead.
    file.resize(base + c.target, '\0');
    file += w::Text("target");
    auto got = DecodeText(file, base, 0);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, T("target"));
  }
}

TEST(DecoderTest, Refusals) {
  struct Case {
    std::string name;
    std::string file;
    uint64_t base;
    std::string want;
    uint64_t at = 0;
  };
  // Five levels of tables of 16 entries, each pointing at the table of the
  // next level: a file of 500 bytes, ten levels deep, 16^5 values.
  std::string bomb = w::Text("leaf");
  // Where the next level's pointers aim: first the leaf text at 0, then the table appended last.
  // After the loop it is the outermost table, where decoding has to start.
  uint64_t bomb_at = 0;
  // Sixteen-fold growth over five levels gives 1,048,576 leaves against a budget of 65,536 values,
  // while ten levels stay well under the depth limit, so only the value budget can stop it.
  for (int level = 0; level < 5; ++level) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < 16; ++i) entries.emplace_back(std::string(1, 'a' + i), w::Pointer(bomb_at));
    bomb_at = bomb.size();
    bomb += w::Map(entries);
  }
  // 60000 pointers at one text of 1000 bytes: 60 MB from a 121 kB file.
  std::string text_bomb = w::Text(std::string(1000, 'x'));
  const uint64_t text_len = text_bomb.size();
  {
    // 60000 items are fewer than kMaxValues on purpose: at 1000 bytes a copy, the 16 MiB text
    // budget gives out at the 16778th, so the text limit is the one reported.
    std::vector<std::string> items(60000, w::Pointer(0));
    text_bomb += w::Array(items);
  }
  // An extended type is the next byte plus 7, so 0xff gives 262; kept in one byte it would wrap to
  // 6, the valid uint32 type. The five-entry table has 9 bytes left where keys and values need at
  // least 10, and the five-item list has 4 where it needs 5.
  const Case cases[] = {
      {"empty", "", 0, "truncated"},
      {"extended type byte missing", std::string(1, '\x00'), 0, "truncated"},
      {"type above 15", std::string("\x00\x09", 2), 0, "type 16 is not one this reader knows"},
      {"type 255+7", std::string("\x00\xff", 2), 0, "type 262 is not one this reader knows"},
      {"pointer bytes missing", w::PointerRaw(2, 0, 0).substr(0, 2), 0, "truncated"},
      {"size byte missing", w::Text(std::string(40, 'a')).substr(0, 1), 0, "truncated"},
      {"size bytes missing", w::Text(std::string(70000, 'a')).substr(0, 3), 0, "truncated"},
      {"text past the end", w::Text("abcdef").substr(0, 4), 0, "value past the end"},
      {"boolean whose size passes the end", w::Control(14, 5), 0, "value past the end"},
      {"end marker whose size passes the end", w::Control(13, 2), 0, "value past the end"},
      {"double cut short", w::Control(3, 0) + "1234", 0, "truncated"},
      {"float cut short", w::Control(15, 0) + "12", 0, "truncated"},
      {"table counting more entries than bytes", w::Control(7, 5) + "abcdefghi", 0,
       "map larger than the file"},
      {"list counting more entries than bytes", w::Control(11, 5) + "abcd", 0,
       "array larger than the file"},
      {"table cut short", w::Map({{"a", w::Text("bb")}}).substr(0, 5), 0, "value past the end"},
      {"pointer past the end", w::PointerRaw(3, 0, 1000), 0, "truncated"},
      {"pointer past the end far from base", w::PointerRaw(3, 0, 0xffffffff), 0xffffff,
       "truncated"},
      {"pointer at itself", w::PointerRaw(0, 0, 0), 0,
       "nested deeper than any database this reader accepts"},
      {"nesting of 34 levels", Nested(33), 0,
       "nested deeper than any database this reader accepts"},
      {"tables pointing many times at the next", bomb, 0,
       "more values than any database record this reader accepts", bomb_at},
      {"many pointers at one long text", text_bomb, 0,
       "more text than any database record this reader accepts", text_len},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeText(c.file, c.base, c.at);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(DecoderTest, BudgetIsPerDecode) {
  // A record just under the value budget decodes, again and again.
  std::vector<std::string> items(Decoder::kMaxValues - 1, w::Bool(false));
  // 65535 booleans and the list around them make 65536 values, exactly kMaxValues.
  const auto bytes = Bytes(w::Array(items));
  Decoder d(bytes, 0);
  // One Decode uses up the whole value budget, so the second round would fail if Decode did not
  // reset it.
  for (int i = 0; i < 3; ++i) {
    auto got = d.Decode(0);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->AsList()->size(), Decoder::kMaxValues - 1);
  }
}

}  // namespace
}  // namespace korvantile::geoip
