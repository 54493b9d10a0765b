// Fuzz target for the country and AS database reader. The first byte picks
// how the rest is read:
// - as a whole file: Parse gives a database or a fault; every lookup of a
//   database that parsed gives a fault or a value whose tables are sorted
//   without duplicate keys, and the same value when asked again;
// - as networks (address, length, record) for the writer of test files:
//   the database it writes parses, and a lookup of each network's first and
//   last address gives the record of the longest network holding it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "geoip/db.h"
#include "geoip/db_writer_testing.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;
using geoip::Value;

namespace {

// Networks one built database holds; enough for deep, shared paths.
constexpr size_t kMaxNetworks = 48;

// Tables sorted by key, one entry per key, all the way down.
bool WellFormed(const Value& v) {
  if (const geoip::Map* m = v.AsMap()) {
    for (size_t i = 0; i < m->size(); ++i) {
      if (i > 0 && !((*m)[i - 1].key < (*m)[i].key)) return false;
      if (!WellFormed((*m)[i].value)) return false;
    }
  }
  if (const geoip::List* l = v.AsList()) {
    for (const Value& e : *l) {
      if (!WellFormed(e)) return false;
    }
  }
  return true;
}

// The same value, floats compared by their bits: a record may hold a NaN,
// which is never equal to itself.
bool Same(const Value& a, const Value& b) {
  if (a.Double() && b.Double()) return std::memcmp(a.Double(), b.Double(), sizeof(double)) == 0;
  if (a.Float() && b.Float()) return std::memcmp(a.Float(), b.Float(), sizeof(float)) == 0;
  if (a.AsMap() && b.AsMap()) {
    const geoip::Map &x = *a.AsMap(), &y = *b.AsMap();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (x[i].key != y[i].key || !Same(x[i].value, y[i].value)) return false;
    }
    return true;
  }
  if (a.AsList() && b.AsList()) {
    const geoip::List &x = *a.AsList(), &y = *b.AsList();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Same(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

void CheckLookup(const geoip::DB& db, const netaddr::Addr& a) {
  auto got = db.Lookup(a);
  auto again = db.Lookup(a);
  FUZZ_CHECK(got.has_value() == again.has_value(), a.ToString());
  if (!got) return;
  FUZZ_CHECK(got->has_value() == again->has_value(), a.ToString());
  if (*got) FUZZ_CHECK(Same(**got, **again), a.ToString());
  if (*got) FUZZ_CHECK(WellFormed(**got), a.ToString());
}

void WholeFile(std::string_view bytes) {
  auto db = geoip::DB::Parse(std::string(bytes));
  if (!db) return;
  FUZZ_CHECK(db->RecordSize() == 24 || db->RecordSize() == 28 || db->RecordSize() == 32,
             std::to_string(db->RecordSize()));
  FUZZ_CHECK(db->DataStart() <= bytes.size(), std::to_string(db->DataStart()));
  std::vector<netaddr::Addr> asks = {netaddr::Addr::FromV4(0), netaddr::Addr::FromV4(0xffffffff),
                                     netaddr::Addr::FromV4(0xcb007107),
                                     netaddr::Addr::Parse("2001:db8::1").value(),
                                     netaddr::Addr::Parse("::").value()};
  // Addresses taken from the file's last bytes reach paths the fixed ones do not.
  if (bytes.size() >= 16) {
    std::array<uint8_t, 16> b16;
    for (size_t i = 0; i < 16; ++i) b16[i] = static_cast<uint8_t>(bytes[bytes.size() - 16 + i]);
    asks.push_back(netaddr::Addr::FromV6Bytes(b16));
    asks.push_back(netaddr::Addr::FromV4Bytes({b16[0], b16[1], b16[2], b16[3]}));
  }
  for (const netaddr::Addr& a : asks) CheckLookup(*db, a);
}

struct Net {
  netaddr::Prefix prefix;  // masked
  std::string record;      // the text it holds
};

// The place of an address in the tree: IPv4 under 96 zero bits in a tree
// of IPv6 addresses.
std::array<uint8_t, 16> TreeBytes(const netaddr::Addr& a, bool v6_tree) {
  std::array<uint8_t, 16> b = a.As16();
  if (a.Is4() && v6_tree) b[10] = b[11] = 0;
  return b;
}
int TreeBits(const netaddr::Prefix& p, bool v6_tree) {
  return p.bits() + (p.addr().Is4() && v6_tree ? 96 : 0);
}
bool Holds(const netaddr::Prefix& p, const netaddr::Addr& a, bool v6_tree) {
  if (!v6_tree) return p.Contains(a);
  const auto pb = TreeBytes(p.addr(), true);
  const auto ab = TreeBytes(a, true);
  const int bits = TreeBits(p, true);
  const int from = p.addr().Is4() ? 0 : 0;
  for (int i = from; i < bits; ++i) {
    if (((pb[i / 8] ^ ab[i / 8]) >> (7 - i % 8)) & 1) return false;
  }
  return true;
}

// The record of the longest network holding a; the later one of equal length.
std::optional<std::string> Expected(const std::vector<Net>& nets, const netaddr::Addr& a,
                                    bool v6_tree) {
  int best = -1;
  std::optional<std::string> out;
  for (const Net& n : nets) {
    const int bits = TreeBits(n.prefix, v6_tree);
    if (bits >= best && Holds(n.prefix, a, v6_tree)) {
      best = bits;
      out = n.record;
    }
  }
  return out;
}

void Built(std::string_view in) {
  if (in.size() < 2) return;
  const int record_size = std::array{24, 28, 32}[static_cast<unsigned char>(in[0]) % 3];
  const bool v6_tree = in[1] & 1;
  in.remove_prefix(2);
  std::vector<Net> nets;
  std::vector<geoip::testing::Network> written;
  while (nets.size() < kMaxNetworks && in.size() >= 2) {
    const bool v6 = v6_tree && (in[0] & 0x80);
    const size_t len = v6 ? 16 : 4;
    if (in.size() < 2 + len) break;
    const int max_bits = v6 ? 128 : 32;
    const int bits = 1 + static_cast<unsigned char>(in[0] & 0x7f) % max_bits;
    netaddr::Addr addr;
    if (v6) {
      std::array<uint8_t, 16> b;
      for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(in[2 + i]);
      addr = netaddr::Addr::FromV6Bytes(b);
    } else {
      addr = netaddr::Addr::FromV4Bytes({static_cast<uint8_t>(in[2]), static_cast<uint8_t>(in[3]),
                                         static_cast<uint8_t>(in[4]), static_cast<uint8_t>(in[5])});
    }
    const netaddr::Prefix p = netaddr::Prefix::Make(addr, bits).Masked();
    // The record's text: the second byte spells a short name that may repeat.
    const std::string record = "net" + std::to_string(static_cast<unsigned char>(in[1]) % 16);
    nets.push_back({p, record});
    written.push_back({p.ToString(), geoip::testing::Text(record)});
    in.remove_prefix(2 + len);
  }
  geoip::testing::Meta meta;
  meta.record_size = static_cast<uint64_t>(record_size);
  meta.ip_version = v6_tree ? 6 : 4;
  auto db = geoip::DB::Parse(geoip::testing::Build(written, meta));
  FUZZ_CHECK(db.has_value(), db ? "" : db.error().message());
  for (const Net& n : nets) {
    for (const netaddr::Addr& a : {n.prefix.addr(), n.prefix.Last()}) {
      auto got = db->Lookup(a);
      FUZZ_CHECK(got.has_value(), a.ToString() + ": " + got.error().message());
      const auto want = Expected(nets, a, v6_tree);
      FUZZ_CHECK(got->has_value() == want.has_value(), a.ToString());
      if (want) {
        FUZZ_CHECK((*got)->Text() != nullptr && *(*got)->Text() == *want,
                   a.ToString() + " should give " + *want);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    Built(rest);
  } else {
    WholeFile(rest);
  }
  return 0;
}
