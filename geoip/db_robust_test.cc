// Mutated database files: each parses or is refused, and every lookup in
// what parses answers or fails; none crashes, hangs or reads outside the
// file (run under the sanitizers).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geoip/db.h"
#include "geoip/db_writer_testing.h"
#include "internal/testutil/mutator.h"

namespace korvantile::geoip {
namespace {

namespace w = testing;

// Builds one valid database to mutate. The records differ in shape, so that mutations reach nested
// maps, a list, floating-point values, a boolean and integers; the IPv6 seed adds a network that
// an IPv4 tree has no path for.
std::string Seed(int record_size, int ip_version) {
  w::Meta meta;
  meta.record_size = static_cast<uint64_t>(record_size);
  meta.ip_version = static_cast<uint64_t>(ip_version);
  std::vector<w::Network> networks = {
      {"198.51.100.0/24", w::CountryRecord("FR", "France")},
      {"203.0.113.0/25", w::ASRecord(64500, "Example")},
      {"192.0.2.0/26", w::Map({{"list", w::Array({w::Double(1.5), w::Float(2.5f), w::Bool(true)})},
                               {"n", w::I32Bytes("\xff\xff")}})},
  };
  if (ip_version == 6) networks.push_back({"2001:db8::/32", w::CountryRecord("NL", "Nether")});
  const auto bytes = w::Build(networks, meta);
  return bytes;
}

TEST(DBRobust, MutatedFiles) {
  std::vector<std::string> seeds;
  // Three record sizes by two tree kinds give six seeds, so each node layout gets mutated.
  for (int rs : {24, 28, 32}) {
    for (int v : {4, 6}) seeds.push_back(Seed(rs, v));
  }
  // Control bytes of pointers, tables, lists, long sizes and extended types.
  const std::vector<std::string> tokens = {"\x20",
                                           "\x38\xff\xff\xff\xff",
                                           "\xff",
                                           "\xe1",
                                           "\x1f",
                                           "\x00\x09",
                                           "\x00\x04",
                                           std::string(w::kMarker),
                                           std::string("\x00\x00\x00", 3)};
  testutil::Mutator mut(105, tokens);
  const std::vector<std::string> addrs = {"198.51.100.1", "203.0.113.5", "192.0.2.9",
                                          "0.0.0.0",      "2001:db8::1", "ffff::1"};
  int parsed = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string file = mut.Mutate(mut.Pick(seeds));
    auto db = DB::Parse(file);
    if (!db) {
      // A refusal must say why; there is no database to look anything up in, so the loop moves on.
      EXPECT_FALSE(db.error().message().empty());
      continue;
    }
    ++parsed;
    // Equality is allowed: a tree and its separator may end exactly where the file does.
    EXPECT_LE(db->DataStart(), file.size());
    for (const auto& a : addrs) {
      // The answer is not compared, since a mutation may rightly change it; a failure must carry a
      // message.
      auto got = db->Lookup(netaddr::Addr::Parse(a).value());
      if (!got) {
        EXPECT_FALSE(got.error().message().empty());
      }
    }
  }
  // Were nearly all of the 4000 files refused, the lookups above would hardly run and the test
  // would pass without exercising them.
  EXPECT_GT(parsed, 100);
}

}  // namespace
}  // namespace korvantile::geoip
