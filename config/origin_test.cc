/*
 * Pins down how origins are recognised, normalised and refused. Two tests call ParseOrigin
 * directly; the last goes through YAML to check that faults gain a line number and that an empty
 * key is accepted while a list is not.
 */
#include "config/origin.h"

#include <gtest/gtest.h>

#include <string>

#include "config/decode_testing.h"

namespace korvantile::config {
namespace {

TEST(ParseOriginTest, TellsCountriesAsnsAndRanges) {
  struct Case {
    std::string text;
    OriginKind kind;
    std::string value;
  };
  // Many rows differ from their input on purpose: 2001:db8::1/48 loses its host bits,
  // 2001:DB8:0:0:0:0:0:1 is lowered and compressed, and fe80::1%eth0 loses its zone.
  const Case cases[] = {
      {"FR", OriginKind::kCountry, "FR"},
      // Two capitals are a country before anything else.
      {"AS", OriginKind::kCountry, "AS"},
      {"as13335", OriginKind::kAsn, "AS13335"},
      {"As3215", OriginKind::kAsn, "AS3215"},
      {"AS0042", OriginKind::kAsn, "AS0042"},
      {"203.0.113.9", OriginKind::kRange, "203.0.113.9/32"},
      {"198.51.100.7/24", OriginKind::kRange, "198.51.100.0/24"},
      {"0.0.0.0/0", OriginKind::kRange, "0.0.0.0/0"},
      {"2001:db8::1/48", OriginKind::kRange, "2001:db8::/48"},
      {"2001:DB8:0:0:0:0:0:1", OriginKind::kRange, "2001:db8::1/128"},
      {"fe80::1%eth0", OriginKind::kRange, "fe80::1/128"},
  };
  for (const Case& c : cases) {
    auto got = ParseOrigin(c.text);
    // ASSERT rather than EXPECT, because the lines after it read the value, which a failed parse
    // does not have.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->kind, c.kind) << c.text;
    EXPECT_EQ(got->value, c.value) << c.text;
  }
  EXPECT_EQ(OriginKindName(OriginKind::kCountry), "country");
  EXPECT_EQ(OriginKindName(OriginKind::kAsn), "asn");
  EXPECT_EQ(OriginKindName(OriginKind::kRange), "range");
}

TEST(ParseOriginTest, RefusesEverythingElse) {
  const std::string hint =
      R"( (write a country code "FR", an ASN "AS3215", or a range "198.51.100.0/24"))";
  // Near misses of each form: wrong case or length for a country, missing or broken digits for an
  // ASN, prefix lengths 33 and 129 one past their limits, an octet with a leading zero, and a
  // leading space, which is not trimmed.
  const std::string texts[] = {"fr",          "Fr",       "FRA",   "F",
                               "as",          "ASN1",     "AS-1",  "AS 1",
                               "1.2.3.4/33",  "01.2.3.4", "1.2.3", "2001:db8::1/129",
                               "example.com", " FR",      ""};
  for (const std::string& t : texts) {
    auto got = ParseOrigin(t);
    ASSERT_FALSE(got.has_value()) << t << " gave " << got->value;
    // None of the texts holds a character that needs escaping, so plain quotes around t match the
    // quoted form in the message.
    EXPECT_EQ(got.error().message(), "invalid origin \"" + t + "\"" + hint);
  }
}

TEST(OriginYAMLTest, DecodesScalarsAsTextAndRefusesCollections) {
  struct Case {
    std::string doc;
    Origin want;
    std::string fault;
  };
  // The empty key and both refused rows expect the default origin of kind kNone; only the fault
  // tells them apart.
  const Case cases[] = {
      {"origin: 198.51.100.7/24", {OriginKind::kRange, "198.51.100.0/24"}, ""},
      {"origin: AS3215", {OriginKind::kAsn, "AS3215"}, ""},
      {"origin:", {}, ""},
      {"a: 1\norigin: fr",
       {},
       R"(line 2: invalid origin "fr" (write a country code "FR", an ASN "AS3215", )"
       R"(or a range "198.51.100.0/24"))"},
      {"origin: [FR]", {}, "line 1: an origin is a string: a country code, an ASN or a range"},
  };
  for (const Case& c : cases) {
    auto got = testing::DecodeKey<Origin>(c.doc, "origin");
    EXPECT_EQ(got.fault, c.fault) << c.doc;
    EXPECT_EQ(got.value, c.want) << c.doc;
  }
}

}  // namespace
}  // namespace korvantile::config
