/*
 * Checks parsing and lookup on small databases assembled in memory, some built whole from
 * networks, others put together from a tree, data and metadata with one odd value. A file goes
 * through DB::Parse, or DB::Open when it lies on disk; one helper turns a lookup into a short
 * string to compare. Many error messages are compared word for word, so rewording one in the
 * reader breaks tests here.
 */
#include "geoip/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "geoip/db_writer_testing.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::geoip {
namespace {

namespace w = testing;

using testing::A;

// Folds a lookup into one string: an error, no data, a country code, or "?" for a record without a
// text code. The error is tested first because the optional exists only on success.
std::string Iso(const errors::Result<std::optional<Value>>& got) {
  if (!got) return "error: " + got.error().message();
  if (!*got) return "none";
  const Value* c = (*got)->Find("country");
  const Value* iso = c != nullptr ? c->Find("iso_code") : nullptr;
  return iso != nullptr && iso->Text() != nullptr ? *iso->Text() : "?";
}

std::vector<w::Network> Networks(int ip_version) {
  std::vector<w::Network> n = {
      {"198.51.100.0/24", w::CountryRecord("FR", "France")},
      {"203.0.113.0/25", w::CountryRecord("DE", "Germany")},
      {"192.0.2.0/24", w::CountryRecord("FR", "France")},
      {"192.0.2.128/25", w::CountryRecord("BE", "Belgium")},
  };
  if (ip_version == 6) {
    n.push_back({"2001:db8::/32", w::CountryRecord("NL", "Netherlands")});
    n.push_back({"2001:db8:1::/48", w::CountryRecord("LU", "Luxembourg")});
  }
  return n;
}

TEST(DBTest, LookupAcrossRecordSizesAndTrees) {
  struct Ask {
    std::string addr;
    std::string want;
  };
  const std::vector<Ask> v4 = {
      {"198.51.100.7", "FR"}, {"198.51.100.255", "FR"},  {"198.51.101.0", "none"},
      {"203.0.113.1", "DE"},  {"203.0.113.200", "none"}, {"192.0.2.1", "FR"},
      {"192.0.2.129", "BE"},  {"0.0.0.0", "none"},       {"255.255.255.255", "none"},
  };
  const std::vector<Ask> v6 = {
      {"2001:db8:2::1", "NL"},
      {"2001:db8:1:ffff::1", "LU"},
      {"2001:db9::1", "none"},
      // The database knows IPv4 under the 96 zero bits only; the resolver
      // unmaps 4-in-6 addresses before it asks.
      {"::ffff:198.51.100.7", "none"},
      {"::c633:6407", "FR"},
  };
  for (int ip_version : {4, 6}) {
    for (int record_size : {24, 28, 32}) {
      SCOPED_TRACE("ip_version " + std::to_string(ip_version) + " record_size " +
                   std::to_string(record_size));
      w::Meta meta;
      meta.ip_version = static_cast<uint64_t>(ip_version);
      meta.record_size = static_cast<uint64_t>(record_size);
      auto db = DB::Parse(w::Build(Networks(ip_version), meta));
      ASSERT_TRUE(db.has_value()) << db.error().message();
      EXPECT_EQ(db->RecordSize(), record_size);
      EXPECT_EQ(db->Type(), "Test-Country");
      EXPECT_EQ(db->Built(), 1700000000);
      for (const auto& a : v4) EXPECT_EQ(Iso(db->Lookup(A(a.addr))), a.want) << a.addr;
      for (const auto& a : v6) {
        // An IPv4 tree has no answer for an IPv6 address, not even for ::c633:6407, whose last 32
        // bits would match a network.
        EXPECT_EQ(Iso(db->Lookup(A(a.addr))), ip_version == 6 ? a.want : "none") << a.addr;
      }
      if (ip_version == 6) {
        // The IPv4 networks sit 96 zero bits below the root, so their walk starts at a deeper
        // node; in an IPv4 tree it starts at the root, node 0.
        EXPECT_NE(db->IPv4Start(), 0u);
      } else {
        EXPECT_EQ(db->IPv4Start(), 0u);
      }
    }
  }
}

TEST(DBTest, IPv4NetworksUnderAShorterIPv6NetworkThatHoldsThem) {
  // In a tree of IPv6 addresses ::/32 holds the whole IPv4 space; the /24
  // lies 120 bits deep, below it, although its own length is shorter.
  auto db = DB::Parse(w::Build({{"198.51.100.0/24", w::CountryRecord("FR", "France")},
                                {"::/32", w::CountryRecord("NL", "Netherlands")}},
                               w::Meta{.ip_version = 6}));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(Iso(db->Lookup(A("198.51.100.7"))), "FR");
  EXPECT_EQ(Iso(db->Lookup(A("192.0.2.1"))), "NL");
  EXPECT_EQ(Iso(db->Lookup(A("::1:2"))), "NL");
  EXPECT_EQ(Iso(db->Lookup(A("2001:db8::1"))), "none");
}

TEST(DBTest, Records28BitsTakeTheMiddleNibbles) {
  // One node; one record carries a high nibble of 1 (a value past the file),
  // the other points at the data. Read with the nibbles swapped, the sides
  // would trade answers.
  const uint32_t n = 1;
  // 17 is the node count, the 16 separator bytes and data offset 0. The far value, 0x1000011, has
  // the same low 24 bits, so the nibble alone tells the two apart.
  const uint32_t data = n + 16, far = (1u << 24) + n + 16;
  struct Case {
    uint32_t left, right;
    uint8_t middle;  // byte 3 of the node
    std::string want_left, want_right;
  };
  const Case cases[] = {
      {far, data, 0x10, "error: data pointer outside the file", "FR"},
      {data, far, 0x01, "FR", "error: data pointer outside the file"},
  };
  for (const auto& c : cases) {
    const std::string tree = w::Tree(28, {{c.left, c.right}});
    // Pins the writer's layout first: the high nibble of byte 3 belongs to the left record, the
    // low one to the right. Otherwise a writer and a reader that both swap them would agree and
    // pass.
    ASSERT_EQ(static_cast<uint8_t>(tree[3]), c.middle);
    w::Meta meta{.node_count = n, .record_size = 28, .ip_version = 4};
    auto db = DB::Parse(w::File(tree, w::CountryRecord("FR", "France"), w::MetaMap(meta)));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(Iso(db->Lookup(A("1.2.3.4"))), c.want_left);
    EXPECT_EQ(Iso(db->Lookup(A("128.0.0.1"))), c.want_right);
  }
}

TEST(DBTest, RecordValuesOfOneNode) {
  // A tree of one IPv4 node whose left record (bit 0) is the value under
  // test; the right one means no data.
  struct Case {
    std::string name;
    uint32_t left;
    std::string want;
  };
  const uint32_t n = 1;
  const std::string data = w::CountryRecord("FR", "France");
  const Case cases[] = {
      {"node count means no data", n, "none"},
      {"first data offset", n + 16, "FR"},
      {"just past node count", n + 1, "error: data pointer outside the file"},
      {"node count plus 15", n + 15, "error: data pointer outside the file"},
      {"past the end of the file", n + 16 + 100000, "error: data pointer outside the file"},
      {"largest record", 0xffffffffu, "error: data pointer outside the file"},
      {"back to the root at the last bit", 0, "error: tree walk ended inside the tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int rs : {24, 28, 32}) {
      // Keeps the low bits that fit the record, so 0xffffffff becomes 0xffffff at 24 bits. Size 32
      // has its own branch because shifting a 32-bit 1 by 32 is undefined.
      const uint32_t left = rs == 32 ? c.left : c.left & ((1u << rs) - 1);
      w::Meta meta{.node_count = n, .record_size = static_cast<uint64_t>(rs), .ip_version = 4};
      auto db = DB::Parse(w::File(w::Tree(rs, {{left, n}}), data, w::MetaMap(meta)));
      ASSERT_TRUE(db.has_value()) << db.error().message();
      EXPECT_EQ(Iso(db->Lookup(A("0.0.0.0"))), c.want) << rs;
    }
  }
}

TEST(DBTest, ParseRefusals) {
  struct Case {
    std::string name;
    std::string file;
    std::string want;
  };
  auto meta = [](uint64_t nodes, uint64_t rs) {
    return w::MetaMap(w::Meta{.node_count = nodes, .record_size = rs, .ip_version = 4});
  };
  const std::string tree = w::Tree(24, {{1, 1}});
  std::string long_meta =
      w::File(tree, "", w::Map({{"description", w::Text(std::string(DB::kMetadataWindow, 'x'))}}));
  // Cutting after 20 bytes leaves the map byte, a text control byte and 18 of the first key's 27
  // characters. The self-pointer targets tree size plus 16 separator bytes plus 14 marker bytes,
  // its own offset, and is followed until the depth limit. A record size that is absent or a text
  // reads as 0.
  const Case cases[] = {
      {"no marker", std::string(64, '\x55'), "not a MaxMind-DB file (no metadata marker)"},
      {"empty file", {}, "not a MaxMind-DB file (no metadata marker)"},
      {"marker before the last 128 KiB", long_meta, "not a MaxMind-DB file (no metadata marker)"},
      {"record size 16", w::File(tree, "", meta(1, 16)),
       "record size 16 is not one this reader knows"},
      {"no record size", w::File(tree, "", w::Map({{"node_count", w::U32(1)}})),
       "record size 0 is not one this reader knows"},
      {"record size as text", w::File(tree, "", w::Map({{"record_size", w::Text("24")}})),
       "record size 0 is not one this reader knows"},
      {"metadata cut short", w::File(tree, "", meta(1, 24).substr(0, 20)),
       "metadata: value past the end"},
      {"metadata empty", w::File(tree, "", ""), "metadata: truncated"},
      {"metadata not a table", w::File(tree, "", w::Text("x")), "metadata is not a map"},
      {"metadata pointing at itself", w::File(tree, "", w::PointerRaw(3, 0, tree.size() + 16 + 14)),
       "metadata: nested deeper than any database this reader accepts"},
      {"tree larger than the file", w::File(tree, "", meta(1u << 20, 24)),
       "tree larger than the file"},
      {"largest node count", w::File(tree, "", meta(0xffffffffu, 32)), "tree larger than the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = DB::Parse(c.file);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().message(), c.want);
  }
}

TEST(DBTest, TreeAndSeparatorMustFit) {
  // A file of F bytes: a tree of (F - 16) / 6 nodes of 24-bit records and
  // its separator fill it exactly; one node more still fits the tree in the
  // file, but not the separator after it.
  auto meta = [](uint64_t nodes) {
    // A fixed four-byte count keeps the metadata equally long for either node count, so the tail
    // measured below with 0 holds for both files.
    return w::Map({{"node_count", w::UintN(6, nodes, 4)}, {"record_size", w::U16(24)}});
  };
  const size_t tail = w::kMarker.size() + meta(0).size();
  size_t pad = 64;
  while ((pad + tail - 16) % 6 != 0) ++pad;
  // The metadata takes 31 bytes and the marker 14, so the tail is 45; pad stops at 67, the file
  // has 112 bytes and 16 nodes fit, as 16 * 6 + 16 = 112. With 17 nodes the tree ends at 102, but
  // the separator at 118.
  const uint64_t fits = (pad + tail - 16) / 6;
  for (uint64_t nodes : {fits, fits + 1}) {
    SCOPED_TRACE(nodes);
    std::string file(pad, '\0');
    file += std::string(w::kMarker) + meta(nodes);
    ASSERT_EQ(file.size(), pad + tail);
    auto db = DB::Parse(file);
    if (nodes == fits) {
      ASSERT_TRUE(db.has_value()) << db.error().message();
      EXPECT_EQ(db->DataStart(), file.size());
    } else {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().message(), "tree larger than the file");
    }
  }
}

TEST(DBTest, MetadataReading) {
  // The last marker counts, even when the data holds one too; pointers in
  // the metadata count from the start of the file; a node count wider than
  // 32 bits keeps its low 32 bits.
  const std::string tree = w::Tree(24, {{1, 1}});
  const std::string data = std::string(w::kMarker) + w::Text("decoy");
  // A file offset: 6 tree bytes, 16 separator bytes and 20 decoy bytes give 42. A reader that
  // counted from the data section would land 22 bytes too far.
  const size_t type_at = tree.size() + 16 + data.size();
  const std::string type = w::Text("Pointed-Type");
  const std::string meta = w::Map({{"node_count", w::U64((1ull << 32) + 1)},
                                   {"record_size", w::U16(24)},
                                   {"ip_version", w::U16(4)},
                                   {"build_epoch", w::U64(1234)},
                                   {"database_type", w::Pointer(type_at)}});
  auto db = DB::Parse(w::File(tree, data + type, meta));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(db->NodeCount(), 1u);
  EXPECT_EQ(db->Type(), "Pointed-Type");
  EXPECT_EQ(db->Built(), 1234);
  EXPECT_EQ(db->DataStart(), tree.size() + 16);
}

TEST(DBTest, IPv4StartStopsAtData) {
  // In an IPv6 tree whose root's left record is already data, every IPv4
  // address reaches that data.
  const uint32_t n = 1;
  w::Meta meta{.node_count = n, .record_size = 24, .ip_version = 6};
  auto db = DB::Parse(
      w::File(w::Tree(24, {{n + 16, n}}), w::CountryRecord("IT", "Italy"), w::MetaMap(meta)));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // The walk over the 96 zero bits ends at its first step, so the start is the record value 17
  // itself, not the number of a node.
  EXPECT_EQ(db->IPv4Start(), n + 16);
  EXPECT_EQ(Iso(db->Lookup(A("8.8.8.8"))), "IT");
  EXPECT_EQ(Iso(db->Lookup(A("8000::1"))), "none");
}

TEST(DBTest, Open) {
  testutil::TempDir dir;
  const auto bytes = w::Build(Networks(6), w::Meta{});
  dir.Write("country.mmdb", bytes);
  auto db = DB::Open(dir.File("country.mmdb"));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(Iso(db->Lookup(A("198.51.100.1"))), "FR");

  auto missing = DB::Open(dir.File("absent.mmdb"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.File("absent.mmdb") + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(errors::Code::kNotFound));

  // Opening a directory succeeds and reading it fails, hence the other verb in the message.
  auto directory = DB::Open(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": Is a directory");

  // A sparse file beyond the bound is refused before anything is read.
  const std::string huge = dir.File("huge.mmdb");
  dir.Write("huge.mmdb", "");
  // Extends the empty file to one byte over the limit without writing its contents.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(DB::kMaxFileBytes) + 1), 0);
  auto refused = DB::Open(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(errors::Code::kInvalid));
  EXPECT_NE(refused.error().message().find(huge), std::string::npos);
}

}  // namespace
}  // namespace korvantile::geoip
