// The wire form of the messages, byte for byte: the controller decodes what
// the agent encodes, so a renumbered or retyped field must fail here.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "korvantile/v1/agent.pb.h"

namespace korvantile::v1 {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(Wire, EncodesEveryKindOfFieldAtItsNumber) {
  struct Case {
    const char* name;
    std::function<std::string()> encode;
    const char* hex;
  };
  const Case cases[] = {
      {"enrolment",
       [] {
         EnrolRequest m;
         m.set_hostname("h");
         m.set_join_token("t@p");
         m.set_agent_version("1");
         m.set_min_controller("0.0.1");
         return m.SerializeAsString();
       },
       "0a 01 68 12 03 74 40 70 1a 01 31 22 05 30 2e 30 2e 31"},
      {"verdict, cursor and a flag past field 15",
       [] {
         SyncResponse m;
         m.mutable_verdict()->set_status(Verdict::STATUS_UNKNOWN_AGENT);
         m.mutable_verdict()->set_message("x");
         m.set_fleet_cursor(300);
         m.set_accepts_watched_delta(true);
         return m.SerializeAsString();
       },
       "12 05 08 04 12 01 78 30 ac 02 88 01 01"},
      {"ports packed",
       [] {
         Order m;
         m.add_ports(22);
         m.add_ports(443);
         return m.SerializeAsString();
       },
       "3a 03 16 bb 03"},
      {"sanction's last fields and a negative time",
       [] {
         Sanction m;
         m.set_start_unix(-1);
         m.set_prior(2);
         return m.SerializeAsString();
       },
       "30 ff ff ff ff ff ff ff ff ff 01 a0 01 02"},
      {"a real and a repeated text",
       [] {
         Enforcement m;
         m.set_lines_per_minute(1.5);
         m.add_addresses("a");
         return m.SerializeAsString();
       },
       "61 00 00 00 00 00 00 f8 3f 8a 01 01 61"},
      {"evidence fields as map entries",
       [] {
         EvidenceLine m;
         m.set_at_unix(5);
         (*m.mutable_fields())["k"] = "v";
         return m.SerializeAsString();
       },
       "08 05 1a 06 0a 01 6b 12 01 76"},
      {"sync request's last field",
       [] {
         SyncRequest m;
         m.set_watched_delta(true);
         m.set_now_unix(1);
         return m.SerializeAsString();
       },
       "70 01 80 01 01"},
      {"zero values are not written",
       [] {
         Settings m;
         m.set_sync_seconds(0);
         m.set_state("");
         return m.SerializeAsString();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.encode()), c.hex);
  }
}

TEST(Wire, DecodesWhatTheStandardAllows) {
  // Ports unpacked, as the standard requires decoders to accept.
  Order order;
  ASSERT_TRUE(order.ParseFromString(Bytes({0x38, 0x16, 0x38, 0xbb, 0x03})));
  ASSERT_EQ(order.ports_size(), 2);
  EXPECT_EQ(order.ports(0), 22u);
  EXPECT_EQ(order.ports(1), 443u);

  // Zero bytes: every field unset, no verdict at all.
  SyncResponse empty;
  ASSERT_TRUE(empty.ParseFromString(""));
  EXPECT_FALSE(empty.has_verdict());
  EXPECT_FALSE(empty.has_config());
  EXPECT_FALSE(empty.has_settings());

  // A present verdict with status 0 is present, and unspecified.
  SyncResponse refused;
  ASSERT_TRUE(refused.ParseFromString(Bytes({0x12, 0x00})));
  EXPECT_TRUE(refused.has_verdict());
  EXPECT_EQ(refused.verdict().status(), Verdict::STATUS_UNSPECIFIED);

  // Unknown fields (number 99, a varint) are skipped.
  SyncResponse unknown;
  ASSERT_TRUE(unknown.ParseFromString(Bytes({0x98, 0x06, 0x01, 0x0a, 0x01, 0x76})));
  EXPECT_EQ(unknown.controller_version(), "v");

  // A present but empty settings message is still present.
  SyncResponse settings;
  ASSERT_TRUE(settings.ParseFromString(Bytes({0x22, 0x00})));
  EXPECT_TRUE(settings.has_settings());
  EXPECT_EQ(settings.settings().sync_seconds(), 0u);

  // Evidence without fields is an empty map.
  EvidenceLine line;
  ASSERT_TRUE(line.ParseFromString(Bytes({0x08, 0x05})));
  EXPECT_TRUE(line.fields().empty());
}

TEST(Wire, RefusesTextThatIsNotUTF8) {
  // Why every text is made valid before it goes into a message.
  SyncResponse m;
  EXPECT_FALSE(m.ParseFromString(Bytes({0x0a, 0x01, 0xff})));
}

}  // namespace
}  // namespace korvantile::v1
