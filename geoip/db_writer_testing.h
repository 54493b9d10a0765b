// A small writer of databases in the MaxMind DB format, for tests and
// benchmarks: value encoders, a tree builder over IPv4 and IPv6 networks,
// and the raw pieces (records, metadata, marker) to assemble broken files.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::geoip::testing {

inline netaddr::Addr A(std::string_view s) { return netaddr::Addr::Parse(s).value(); }

inline std::string BigEndian(uint64_t v, int n) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8)
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

// The control byte(s) of a value of `type` (1..255+7) and payload `size`.
inline std::string Control(unsigned type, uint64_t size) {
  std::string out;
  std::string size_bytes;
  unsigned low = 0;
  if (size < 29) {
    low = static_cast<unsigned>(size);
  } else if (size < 285) {
    low = 29;
    size_bytes = BigEndian(size - 29, 1);
  } else if (size < 65821) {
    low = 30;
    size_bytes = BigEndian(size - 285, 2);
  } else {
    low = 31;
    size_bytes = BigEndian(size - 65821, 3);
  }
  if (type <= 7) {
    out.push_back(static_cast<char>(type << 5 | low));
  } else {
    out.push_back(static_cast<char>(low));
    out.push_back(static_cast<char>(type - 7));
  }
  return out + size_bytes;
}

inline std::string Text(std::string_view s) { return Control(2, s.size()) + std::string(s); }
inline std::string Bytes(std::string_view s) { return Control(4, s.size()) + std::string(s); }
inline std::string Double(double d) {
  return Control(3, 8) + BigEndian(std::bit_cast<uint64_t>(d), 8);
}
inline std::string Float(float f) {
  return Control(15, 4) + BigEndian(std::bit_cast<uint32_t>(f), 4);
}
// An unsigned value of `type` (5, 6, 9, 10) in exactly `n` payload bytes.
inline std::string UintN(unsigned type, uint64_t v, int n) {
  return Control(type, static_cast<uint64_t>(n)) + BigEndian(v, n);
}
// The shortest form, as writers emit it.
inline std::string Uint(unsigned type, uint64_t v) {
  int n = 0;
  for (uint64_t x = v; x != 0; x >>= 8) ++n;
  return UintN(type, v, n);
}
inline std::string U16(uint64_t v) { return Uint(5, v); }
inline std::string U32(uint64_t v) { return Uint(6, v); }
inline std::string U64(uint64_t v) { return Uint(9, v); }
inline std::string I32Bytes(std::string_view payload) {
  return Control(8, payload.size()) + std::string(payload);
}
inline std::string Bool(bool b) { return Control(14, b ? 1 : 0); }

inline std::string Map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = Control(7, entries.size());
  for (const auto& [k, v] : entries) out += Text(k) + v;
  return out;
}
// A table whose keys are already encoded values.
inline std::string MapRaw(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = Control(7, entries.size());
  for (const auto& [k, v] : entries) out += k + v;
  return out;
}
inline std::string Array(const std::vector<std::string>& items) {
  std::string out = Control(11, items.size());
  for (const auto& v : items) out += v;
  return out;
}

// A pointer of size `s` (0..3) with the low control bits `v` and payload
// `payload` (s + 1 bytes).
inline std::string PointerRaw(int s, unsigned v, uint64_t payload) {
  return std::string(1, static_cast<char>(1u << 5 | static_cast<unsigned>(s) << 3 | (v & 7))) +
         BigEndian(payload, s + 1);
}
// The shortest pointer to data offset `target`.
inline std::string Pointer(uint64_t target) {
  if (target < 2048) return PointerRaw(0, static_cast<unsigned>(target >> 8), target & 0xff);
  if (target < 526336) {
    const uint64_t t = target - 2048;
    return PointerRaw(1, static_cast<unsigned>(t >> 16), t & 0xffff);
  }
  if (target < 134744064) {
    const uint64_t t = target - 526336;
    return PointerRaw(2, static_cast<unsigned>(t >> 24), t & 0xffffff);
  }
  return PointerRaw(3, 0, target);
}

inline constexpr std::string_view kMarker = "\xAB\xCD\xEFMaxMind.com";

struct Meta {
  uint64_t node_count = 0;
  uint64_t record_size = 28;
  uint64_t ip_version = 6;
  std::string type = "Test-Country";
  uint64_t built = 1700000000;
};

inline std::string MetaMap(const Meta& m) {
  return Map({{"binary_format_major_version", U16(2)},
              {"binary_format_minor_version", U16(0)},
              {"build_epoch", U64(m.built)},
              {"database_type", Text(m.type)},
              {"description", Map({{"en", Text("test database")}})},
              {"ip_version", U16(m.ip_version)},
              {"languages", Array({Text("en")})},
              {"node_count", U32(m.node_count)},
              {"record_size", U16(m.record_size)}});
}

// The tree bytes of `nodes` (left, right record values).
inline std::string Tree(int record_size, const std::vector<std::pair<uint32_t, uint32_t>>& nodes) {
  std::string out;
  for (const auto& [l, r] : nodes) {
    switch (record_size) {
      case 24:
        out += BigEndian(l, 3) + BigEndian(r, 3);
        break;
      case 28:
        out += BigEndian(l & 0xffffff, 3);
        out.push_back(static_cast<char>((l >> 24 & 0xf) << 4 | (r >> 24 & 0xf)));
        out += BigEndian(r & 0xffffff, 3);
        break;
      default:
        out += BigEndian(l, 4) + BigEndian(r, 4);
        break;
    }
  }
  return out;
}

inline std::string File(std::string_view tree, std::string_view data, std::string_view meta) {
  std::string out;
  out.reserve(tree.size() + 16 + data.size() + kMarker.size() + meta.size());
  out.append(tree).append(16, '\0').append(data).append(kMarker).append(meta);
  return out;
}

// One network and its record (an encoded value).
struct Network {
  std::string prefix;  // "10.0.0.0/8", "2001:db8::/32"
  std::string record;
};

// A database holding `networks`; in a tree of IPv6 addresses IPv4 networks
// sit under the 96 zero bits. Identical records are stored once. More
// specific networks win over the ones that hold them, whatever the order.
inline std::string Build(std::vector<Network> networks, Meta meta) {
  struct Slot {
    int kind = 0;  // 0 empty, 1 node, 2 data
    uint64_t v = 0;
  };
  std::vector<std::array<Slot, 2>> nodes(1);
  std::string data;
  std::map<std::string, uint64_t> stored;
  // Shorter paths first; an IPv4 network's path starts with the 96 zero bits.
  auto depth = [&meta](const Network& n) {
    const auto p = netaddr::Prefix::Parse(n.prefix).value();
    return p.bits() + (p.addr().Is4() && meta.ip_version == 6 ? 96 : 0);
  };
  std::stable_sort(networks.begin(), networks.end(),
                   [&](const Network& a, const Network& b) { return depth(a) < depth(b); });
  for (const auto& n : networks) {
    const auto p = netaddr::Prefix::Parse(n.prefix).value().Masked();
    auto [it, fresh] = stored.emplace(n.record, data.size());
    if (fresh) data += n.record;
    const auto bytes = p.addr().As16();
    // The root is always a node: a network of length 0 is written as its /1.
    int bits = std::max(p.bits(), 1);
    if (p.addr().Is4() && meta.ip_version == 6) bits += 96;  // the 96 zero bits first
    // For IPv4 the As16 form carries ::ffff: before the address; walk the
    // address bits themselves and count zeros before them.
    auto bit_at = [&](int i) -> int {
      if (p.addr().Is4()) {
        const int j = i - (meta.ip_version == 6 ? 96 : 0);
        if (j < 0) return 0;
        return bytes[12 + j / 8] >> (7 - j % 8) & 1;
      }
      return bytes[static_cast<size_t>(i / 8)] >> (7 - i % 8) & 1;
    };
    size_t node = 0;
    for (int i = 0; i < bits; ++i) {
      const int b = bit_at(i);
      Slot& s = nodes[node][static_cast<size_t>(b)];
      if (i == bits - 1) {
        s = Slot{2, it->second};
        break;
      }
      if (s.kind == 1) {
        node = s.v;
        continue;
      }
      const Slot pushed = s;  // empty, or a shorter network to push down
      nodes.push_back({pushed, pushed});
      nodes[node][static_cast<size_t>(b)] = Slot{1, nodes.size() - 1};
      node = nodes.size() - 1;
    }
  }
  meta.node_count = nodes.size();
  std::vector<std::pair<uint32_t, uint32_t>> records;
  auto value = [&](const Slot& s) -> uint32_t {
    if (s.kind == 0) return static_cast<uint32_t>(nodes.size());
    if (s.kind == 1) return static_cast<uint32_t>(s.v);
    return static_cast<uint32_t>(nodes.size() + 16 + s.v);
  };
  for (const auto& n : nodes) records.emplace_back(value(n[0]), value(n[1]));
  return File(Tree(static_cast<int>(meta.record_size), records), data, MetaMap(meta));
}

// A country database record as the real ones are shaped.
inline std::string CountryRecord(std::string_view iso, std::string_view name) {
  return Map({{"continent", Map({{"code", Text("EU")}})},
              {"country", Map({{"iso_code", Text(iso)}, {"names", Map({{"en", Text(name)}})}})}});
}
inline std::string ASRecord(uint64_t asn, std::string_view org) {
  return Map(
      {{"autonomous_system_number", U32(asn)}, {"autonomous_system_organization", Text(org)}});
}

}  // namespace korvantile::geoip::testing
