/*
 * Runs GeoStore against real files in a temporary directory, with databases built in memory and
 * the log caught in a MemoryHandler. The tests follow the store's life: an empty start, refused
 * and accepted installs, a restart, files named in the configuration, and side files or databases
 * that aren't as Install writes them.
 */
#include "internal/agent/geo_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geoip/db_writer_testing.h"
#include "internal/agent/agent_fixture.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

namespace w = geoip::testing;

std::string CountryImage(std::string_view iso, std::string type = "Test-Country") {
  return w::Build({{"198.51.100.0/24", w::CountryRecord(iso, "Somewhere")}},
                  w::Meta{.type = std::move(type), .built = 1767225600});  // 2026-01-01
}

using testing::A;

std::vector<std::string> Messages(const log::MemoryHandler& h) {
  std::vector<std::string> out;
  for (const log::Record& r : h.Records()) out.push_back(r.message);
  return out;
}

struct Fixture {
  testutil::TempDir dir;
  std::shared_ptr<log::MemoryHandler> logs = std::make_shared<log::MemoryHandler>();
  // Its directory is what matters: the store lands in state/geoip, and the fixture doesn't create
  // agent.db itself.
  std::string state() const { return dir.File("state/agent.db"); }
  log::Logger logger() const { return log::Logger(logs); }
};

TEST(GeoStoreTest, NothingToLoad) {
  Fixture f;
  GeoStore g({}, f.state(), f.logger());
  EXPECT_FALSE(g.Ready());
  EXPECT_EQ(g.Hash("country"), "");
  EXPECT_EQ(g.Hash("asn"), "");
  EXPECT_TRUE(f.logs->Records().empty());
  EXPECT_EQ(g.Origin(A("198.51.100.1")).country, "");
}

TEST(GeoStoreTest, InstallChecksWritesAndLoads) {
  Fixture f;
  GeoStore g({}, f.state(), f.logger());
  const std::string image = CountryImage("fr");
  const std::string hash = Sha256Hex(image);

  struct Case {
    const char* name;
    std::string kind, hash, data;
    std::string err;  // "" for success
  };
  std::string wrong = hash;
  // The sixth digit lies within the 12 the message shows, so the two hashes differ there as well.
  // Writing '1' over '0' and '0' over anything else guarantees a change.
  wrong[5] = wrong[5] == '0' ? '1' : '0';
  const Case cases[] = {
      {"unknown kind", "city", hash, image, "unknown geo database kind \"city\""},
      {"one digit off", "country", wrong, image,
       "content hash " + hash.substr(0, 12) + ", expected " + wrong.substr(0, 12)},
      {"not an image", "country", Sha256Hex("junk"), "junk", "not a MaxMind-DB file: "},
  };
  for (const Case& c : cases) {
    auto st = g.Install(c.kind, c.hash, c.data);
    ASSERT_FALSE(st.has_value()) << c.name;
    // A prefix is compared, as the parser's own detail follows "not a MaxMind-DB file: ".
    EXPECT_TRUE(st.error().message().starts_with(c.err)) << c.name << ": " << st.error().message();
    // A refused install leaves no database behind. "junk" comes with its true hash, so the image
    // check is what stops it.
    EXPECT_EQ(testutil::TempDir::ModeOf(f.dir.File("state/geoip/country.mmdb")), -1) << c.name;
  }

  ASSERT_TRUE(g.Install("country", hash, image).has_value());
  EXPECT_TRUE(g.Ready());
  EXPECT_EQ(g.Hash("country"), hash);
  EXPECT_EQ(g.Origin(A("198.51.100.1")).country, "FR");
  EXPECT_EQ(testutil::TempDir::Read(f.dir.File("state/geoip/country.mmdb.sha256")), hash);
  EXPECT_EQ(testutil::TempDir::ModeOf(f.dir.File("state/geoip/country.mmdb")), 0640);
  EXPECT_EQ(testutil::TempDir::ModeOf(f.dir.File("state/geoip")), 0750);
  const auto records = f.logs->Records();
  // A single message shows that the refused installs logged nothing. records was taken before the
  // second store below, which logs to the same handler.
  ASSERT_EQ(Messages(*f.logs), std::vector<std::string>{"geo databases loaded"});
  EXPECT_EQ(log::AttrText(records[0], "from"), f.dir.File("state/geoip"));
  EXPECT_EQ(log::AttrText(records[0], "built"), "2026-01-01");
  EXPECT_EQ(log::AttrText(records[0], "asn"), "-");

  // The next start finds the database and its hash.
  GeoStore again({}, f.state(), f.logger());
  EXPECT_TRUE(again.Ready());
  EXPECT_EQ(again.Hash("country"), hash);
}

TEST(GeoStoreTest, AgentYamlFilesWin) {
  Fixture f;
  f.dir.Write("own.mmdb", CountryImage("de"));
  GeoStore g({.country = f.dir.File("own.mmdb")}, f.state(), f.logger());
  ASSERT_TRUE(g.Ready());
  const std::string image = CountryImage("fr");
  ASSERT_TRUE(g.Install("country", Sha256Hex(image), image).has_value());
  EXPECT_EQ(g.Hash("country"), Sha256Hex(image));
  EXPECT_EQ(g.Origin(A("198.51.100.1")).country, "DE");
  for (const log::Record& r : f.logs->Records()) EXPECT_EQ(log::AttrText(r, "from"), "agent.yaml");
}

TEST(GeoStoreTest, SideFileIsTakenVerbatim) {
  Fixture f;
  // No asn.mmdb is written here: the hash is read whether or not its database exists, and the line
  // feed isn't trimmed.
  f.dir.Write("state/geoip/asn.mmdb.sha256", "abc\n");
  GeoStore g({}, f.state(), f.logger());
  EXPECT_EQ(g.Hash("asn"), "abc\n");
}

TEST(GeoStoreTest, BrokenFileAtStartIsAWarning) {
  Fixture f;
  f.dir.Write("state/geoip/country.mmdb", "not a database");
  GeoStore g({}, f.state(), f.logger());
  EXPECT_FALSE(g.Ready());
  EXPECT_EQ(Messages(*f.logs),
            std::vector<std::string>{
                "geo databases not loaded — rules and exemptions by country or AS wait"});
}

}  // namespace
}  // namespace korvantile::agent
