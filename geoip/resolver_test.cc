/*
 * Checks the resolver against small database files written into a temporary directory. The fixture
 * builds country and AS files over the same two networks, with the code, AS number and build time
 * chosen by each test, and gives the resolver a fake clock so that load times can be compared
 * exactly. The tests cover the fields of an answer, the all-or-nothing replacement in Load,
 * databases that fail or hold odd records, the city database, and lookups that run while other
 * threads' databases are being swapped.
 */
#include "geoip/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "geoip/db_writer_testing.h"
#include "internal/clock/fake_clock.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::geoip {
namespace {

namespace w = testing;

using testing::A;

class ResolverTest : public ::testing::Test {
 protected:
  // Writes a database file and gives its path.
  std::string Write(const std::string& name, std::vector<w::Network> networks, w::Meta meta) {
    const auto bytes = w::Build(std::move(networks), std::move(meta));
    dir_.Write(name, bytes);
    return dir_.File(name);
  }
  // The IPv4 network is named "France" whatever `iso` is, so tests that pass another code compare
  // the code alone. The lower-case "nl" shows that the resolver does the upper-casing.
  std::string Country(const std::string& name, std::string_view iso, int64_t built = 1700000000) {
    return Write(name,
                 {{"198.51.100.0/24", w::CountryRecord(iso, "France")},
                  {"2001:db8::/32", w::CountryRecord("nl", "Netherlands")}},
                 w::Meta{.type = "Test-Country", .built = static_cast<uint64_t>(built)});
  }
  // `asn_value` is an already encoded value, not a number, so that a test can choose the stored
  // type, even text.
  std::string ASN(const std::string& name, std::string asn_value, int64_t built = 1700000000) {
    return Write(
        name,
        {{"198.51.100.0/24", w::Map({{"autonomous_system_number", asn_value},
                                     {"autonomous_system_organization", w::Text("Example Net")}})},
         {"2001:db8::/32", w::ASRecord(64501, "Example Six")}},
        w::Meta{.ip_version = 6, .type = "Test-ASN", .built = static_cast<uint64_t>(built)});
  }

  testutil::TempDir dir_;
  // Declared before r_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  clock::FakeClock clock_{1'800'000'000'000'000'000};
  Resolver r_{clock_};
};

TEST_F(ResolverTest, LookupAddr) {
  // The code is stored as "fr" while the answers below expect "FR".
  ASSERT_TRUE(r_.Load(Country("c.mmdb", "fr"), ASN("a.mmdb", w::U32(64500))).has_value());
  struct Case {
    std::string addr;
    AddrInfo want;
  };
  const AddrInfo fr{
      .country = "FR", .country_name = "France", .asn = 64500, .as_org = "Example Net"};
  const Case cases[] = {
      {"198.51.100.9", fr},
      {"::ffff:198.51.100.9", fr},
      {"2001:db8:5::1",
       {.country = "NL", .country_name = "Netherlands", .asn = 64501, .as_org = "Example Six"}},
      {"203.0.113.1", {}},
      {"2001:db9::1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(r_.LookupAddr(A(c.addr)), c.want) << c.addr;
  // A default-constructed address is not valid and returns before any database is searched.
  EXPECT_EQ(r_.LookupAddr(netaddr::Addr()), AddrInfo{});
}

TEST_F(ResolverTest, ASNumberForms) {
  struct Case {
    std::string name;
    std::string value;
    uint32_t want;
  };
  // 4200000000 is above the largest int32, so a signed step on the way would spoil it. The signed
  // bytes 00 00 fd e8 are 253 * 256 + 232 = 65000.
  const Case cases[] = {
      {"16-bit", w::U16(65000), 65000},
      {"32-bit", w::U32(4200000000u), 4200000000u},
      {"64-bit above 2^32 keeps its low 32 bits", w::U64((1ull << 32) + 7), 7},
      {"signed 32-bit", w::I32Bytes(std::string("\x00\x00\xfd\xe8", 4)), 65000},
      {"text gives 0", w::Text("64500"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r_.Load("", ASN("a.mmdb", c.value)).has_value());
    const AddrInfo got = r_.LookupAddr(A("198.51.100.1"));
    EXPECT_EQ(got.asn, c.want);
    // The organization is read apart from the number, so it is there even when the number is text
    // and gives 0.
    EXPECT_EQ(got.as_org, "Example Net");
  }
}

TEST_F(ResolverTest, LoadReplacesBothOrNothing) {
  EXPECT_FALSE(r_.Ready());
  EXPECT_EQ(r_.GetStatus(), Resolver::Status{});
  EXPECT_EQ(r_.Loaded(), 0);

  // The AS file is built 86400 seconds, one day, after the country file, so the status must report
  // the AS time.
  ASSERT_TRUE(r_.Load(Country("c.mmdb", "FR", 1700000000), ASN("a.mmdb", w::U32(64500), 1700086400))
                  .has_value());
  EXPECT_TRUE(r_.Ready());
  EXPECT_EQ(r_.GetStatus(), (Resolver::Status{"Test-Country", "Test-ASN", 1700086400}));
  EXPECT_EQ(r_.Loaded(), clock_.NowUnixNanos());

  // A broken country file keeps both databases held before.
  w::Meta bad;
  bad.record_size = 16;
  const std::string broken = Write("broken.mmdb", {{"10.0.0.0/8", w::Text("x")}}, bad);
  // Moves the clock on by a second so that a failed Load that still set its time would be noticed
  // below.
  clock_.Advance(1'000'000'000);
  auto err = r_.Load(broken, ASN("a2.mmdb", w::U32(1)));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "geoip country " + broken + ": record size 16 is not one this reader knows");
  // Here the country file is good and the AS file is not; the DE database must be dropped although
  // it opened without error.
  err = r_.Load(Country("c2.mmdb", "DE"), broken);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(),
            "geoip asn " + broken + ": record size 16 is not one this reader knows");
  err = r_.Load(dir_.File("absent"), "");
  ASSERT_FALSE(err.has_value());
  // The error code has to survive the wrapping that adds the path to the message.
  EXPECT_TRUE(err.error().Is(errors::Code::kNotFound));
  EXPECT_EQ(r_.LookupAddr(A("198.51.100.1")).country, "FR");
  EXPECT_EQ(r_.LookupAddr(A("198.51.100.1")).asn, 64500u);
  // Still the time of the first Load, one second before the clock's present time.
  EXPECT_EQ(r_.Loaded(), clock_.NowUnixNanos() - 1'000'000'000);

  // An empty country path leaves only the AS database.
  ASSERT_TRUE(r_.Load("", ASN("a3.mmdb", w::U32(64999), 1600000000)).has_value());
  EXPECT_TRUE(r_.Ready());
  // The build time goes back from 1700086400 to 1600000000: it describes the databases held now,
  // not the newest ever seen.
  EXPECT_EQ(r_.GetStatus(), (Resolver::Status{"", "Test-ASN", 1600000000}));
  EXPECT_EQ(r_.LookupAddr(A("198.51.100.1")), (AddrInfo{.asn = 64999, .as_org = "Example Net"}));

  // Two empty paths are a successful Load that clears both slots.
  ASSERT_TRUE(r_.Load("", "").has_value());
  EXPECT_FALSE(r_.Ready());
}

TEST_F(ResolverTest, FailingDatabaseContributesNothing) {
  // The country record of 198.51.100.0/24 points outside the file; the AS
  // database still answers.
  const uint32_t n = 1;
  w::Meta meta{.node_count = n, .record_size = 24, .ip_version = 4};
  // One node whose two branches both hold 6, above the node count of 1, so they stand for data
  // rather than another node, whichever way the address turns. The data section itself is empty.
  const auto bytes = w::File(w::Tree(24, {{n + 5, n + 5}}), "", w::MetaMap(meta));
  dir_.Write("bad-data.mmdb", bytes);
  ASSERT_TRUE(r_.Load(dir_.File("bad-data.mmdb"), ASN("a.mmdb", w::U32(64500))).has_value());
  EXPECT_EQ(r_.LookupAddr(A("198.51.100.1")), (AddrInfo{.asn = 64500, .as_org = "Example Net"}));
  // A country record that is not a table, or whose country is not one.
  ASSERT_TRUE(r_.Load(Write("odd.mmdb",
                            {{"198.51.100.0/25", w::Text("FR")},
                             {"198.51.100.128/25", w::Map({{"country", w::Text("FR")}})}},
                            w::Meta{}),
                      "")
                  .has_value());
  // Address .1 falls in the lower /25, where the record is bare text; .200 falls in the upper one,
  // where the record is a table but its country is text.
  EXPECT_EQ(r_.LookupAddr(A("198.51.100.1")), AddrInfo{});
  EXPECT_EQ(r_.LookupAddr(A("198.51.100.200")), AddrInfo{});
}

TEST_F(ResolverTest, City) {
  // Latitude is a double and longitude a float, so both forms are read; 45.75 and 4.75 are exact
  // in binary, which lets the test compare with ==. The second subdivision must be ignored.
  const std::string city = w::Map(
      {{"city", w::Map({{"names", w::Map({{"en", w::Text("Lyon")}})}})},
       {"country", w::Map({{"iso_code", w::Text("fr")}})},
       {"location", w::Map({{"latitude", w::Double(45.75)}, {"longitude", w::Float(4.75f)}})},
       {"subdivisions", w::Array({w::Map({{"names", w::Map({{"en", w::Text("Rhone")}})}}),
                                  w::Map({{"names", w::Map({{"en", w::Text("Other")}})}})})}});
  ASSERT_TRUE(r_.LoadCity(Write("city.mmdb", {{"198.51.100.0/24", city}}, w::Meta{})).has_value());
  EXPECT_FALSE(r_.Ready());  // a city database alone does not serve rules
  // The code comes from the city record's own country, as no country database is loaded;
  // country_name stays empty.
  EXPECT_EQ(r_.LookupAddr(A("198.51.100.1")), (AddrInfo{.country = "FR",
                                                        .city = "Lyon",
                                                        .region = "Rhone",
                                                        .latitude = 45.75,
                                                        .longitude = 4.75}));
  // The country database's code comes first.
  ASSERT_TRUE(r_.Load(Country("c.mmdb", "BE"), "").has_value());
  EXPECT_EQ(r_.LookupAddr(A("198.51.100.1")).country, "BE");
  // Load replaces only the country and AS databases, so the city loaded earlier still answers.
  EXPECT_EQ(r_.LookupAddr(A("198.51.100.1")).city, "Lyon");
}

TEST_F(ResolverTest, LookupsWhileLoading) {
  // Two generations of databases that agree within themselves: a lookup
  // sees one whole generation, never a mix or an empty answer.
  const std::string c1 = Country("c1.mmdb", "FR"), a1 = ASN("a1.mmdb", w::U32(1));
  const std::string c2 = Country("c2.mmdb", "DE"), a2 = ASN("a2.mmdb", w::U32(2));
  // Must come before the readers start, or they would count the empty answers of an unloaded
  // resolver as bad.
  ASSERT_TRUE(r_.Load(c1, a1).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const AddrInfo got = r_.LookupAddr(A("198.51.100.1"));
        const bool one = got.country == "FR" && got.asn == 1;
        const bool two = got.country == "DE" && got.asn == 2;
        // Load swaps both references under one lock: a reader that saw the
        // new country database sees the new AS database too.
        if (!one && !two) ++bad;
        (void)r_.Ready();
        (void)r_.GetStatus();
      }
    });
  }
  // The first round loads the second pair and the rounds then alternate, so each Load really
  // changes the answer.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE((i % 2 == 0 ? r_.Load(c2, a2) : r_.Load(c1, a1)).has_value());
  }
  stop = true;
  // Destroying the jthreads joins them, so `bad` is final when it is read. `stop` has to be set
  // first, since the readers loop until they see it and the join would otherwise never end.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace korvantile::geoip
