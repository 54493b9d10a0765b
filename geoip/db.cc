/*
 * Opens a MaxMind DB held in one string and looks addresses up in it. Parse finds the metadata
 * from the end of the file, derives the tree and data offsets from it, and only then takes over
 * the bytes. Lookup picks the address bits and the start node, Walk follows them with Record, and
 * the number it ends on means a missing record, a broken tree or a place in the data section to
 * decode.
 */
#include "geoip/db.h"

#include <string_view>

#include "fmt/format.h"
#include "geoip/decoder.h"
#include "internal/file/file.h"

namespace korvantile::geoip {
namespace {

using errors::Code;
using errors::Fail;

// The format's metadata start marker: three fixed bytes and a name.
constexpr std::string_view kMarker = "\xAB\xCD\xEFMaxMind.com";

// A view, not a copy: it is valid only while the string lives and is not changed.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Offset just past the last marker within the window at the end of `data`.
std::optional<size_t> FindMetadata(std::span<const uint8_t> data) {
  const size_t from = data.size() > DB::kMetadataWindow ? data.size() - DB::kMetadataWindow : 0;
  const std::string_view window(reinterpret_cast<const char*>(data.data()) + from,
                                data.size() - from);
  // Searched from the back, so the same bytes occurring earlier in the data are not taken for the
  // marker.
  const size_t at = window.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  return from + at + kMarker.size();
}

// An unsigned metadata entry: another kind counts as 0, wider numbers keep
// their low 32 bits.
uint32_t MetaUint(const Value& meta, std::string_view key) {
  const Value* v = meta.Find(key);
  if (v == nullptr) return 0;
  if (const uint64_t* u = v->Uint()) return static_cast<uint32_t>(*u);
  return 0;
}

// Accepts a signed 32-bit entry as well as an unsigned one; a missing entry or another kind gives
// 0.
int64_t MetaInt64(const Value& meta, std::string_view key) {
  const Value* v = meta.Find(key);
  if (v == nullptr) return 0;
  if (const uint64_t* u = v->Uint()) return static_cast<int64_t>(*u);
  if (const int32_t* i = v->Int32()) return *i;
  return 0;
}

}  // namespace

errors::Result<DB> DB::Open(const std::string& path) {
  auto data = file::ReadFile(path, kMaxFileBytes);
  if (!data) return std::unexpected(data.error());
  return Parse(std::move(*data));
}

errors::Result<DB> DB::Parse(std::string data) {
  const auto meta_at = FindMetadata(AsBytes(data));
  if (!meta_at) return Fail("not a MaxMind-DB file (no metadata marker)", Code::kInvalid);
  auto meta = Decoder(AsBytes(data), 0).Decode(*meta_at);
  if (!meta) return errors::FailWrap(meta.error(), "metadata");
  if (meta->AsMap() == nullptr) return Fail("metadata is not a map", Code::kInvalid);

  DB db;
  db.node_count_ = MetaUint(*meta, "node_count");
  db.record_size_ = static_cast<int>(MetaUint(*meta, "record_size"));
  db.ip_version_ = static_cast<int>(MetaUint(*meta, "ip_version"));
  if (const Value* t = meta->Find("database_type"); t != nullptr && t->Text() != nullptr) {
    db.type_ = *t->Text();
  }
  db.built_ = MetaInt64(*meta, "build_epoch");
  // Record treats whatever is not 24 or 28 as 32, so other sizes must be stopped here.
  if (db.record_size_ != 24 && db.record_size_ != 28 && db.record_size_ != 32) {
    return Fail(fmt::format("record size {} is not one this reader knows", db.record_size_),
                Code::kInvalid);
  }
  // At most 2^32 nodes of 8 bytes: fits in 64 bits.
  db.tree_size_ = uint64_t{db.node_count_} * static_cast<uint64_t>(db.record_size_) * 2 / 8;
  if (db.tree_size_ + 16 > data.size()) return Fail("tree larger than the file", Code::kInvalid);
  db.data_start_ = db.tree_size_ + 16;
  // Moved only now, as the size check above still reads data.
  db.data_ = std::move(data);
  if (db.ip_version_ == 6) {
    uint32_t v = 0;
    // In an IPv6 tree the IPv4 addresses lie below 96 zero bits. Following those once here spares
    // each IPv4 lookup the same 96 steps. If the path leaves the tree early, the start is already
    // a final record and Walk goes straight to judging it.
    for (int i = 0; i < 96 && v < db.node_count_; ++i) v = db.Record(v, 0);
    db.ipv4_start_ = v;
  }
  return db;
}

uint32_t DB::Record(uint32_t node, int side) const {
  // A node takes record_size_ / 4 bytes: 6, 7 or 8.
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data()) +
                  uint64_t{node} * static_cast<uint64_t>(record_size_) / 4;
  auto be = [](const uint8_t* b, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
    return v;
  };
  switch (record_size_) {
    case 24:
      return be(p + 3 * side, 3);
    case 28:
      // Two 28-bit records share the middle byte: its high half tops the left one, its low half
      // the right one. Bytes 01 02 03 A4 05 06 07 give 0xA010203 and 0x4050607.
      if (side == 0) return (uint32_t{p[3]} >> 4) << 24 | be(p, 3);
      return (uint32_t{p[3]} & 0x0fu) << 24 | be(p + 4, 3);
    default:
      return be(p + 4 * side, 4);
  }
}

errors::Result<std::optional<Value>> DB::Lookup(const netaddr::Addr& addr) const {
  if (addr.Is4()) {
    const auto b16 = addr.As16();
    // The last 4 of the 16 bytes are the IPv4 address itself.
    return Walk(std::span<const uint8_t>(b16).subspan(12), ip_version_ == 6 ? ipv4_start_ : 0);
  }
  if (!addr.Is6() || ip_version_ != 6) return std::nullopt;
  const auto b16 = addr.As16();
  return Walk(b16, 0);
}

errors::Result<std::optional<Value>> DB::Walk(std::span<const uint8_t> bytes,
                                              uint32_t start) const {
  uint32_t v = start;
  for (size_t bit = 0; bit < bytes.size() * 8 && v < node_count_; ++bit) {
    // Bits are taken from the highest down: bit 10 is in byte 1, shifted right by 5.
    v = Record(v, (bytes[bit / 8] >> (7 - bit % 8)) & 1);
  }
  // A record equal to the node count marks a network without data; a smaller one means the address
  // ran out of bits at an inner node.
  if (v == node_count_) return std::nullopt;
  if (v < node_count_) return Fail("tree walk ended inside the tree", Code::kInvalid);
  // v - node_count - 16 may be negative: such a record points before the
  // data section.
  const int64_t rel = int64_t{v} - int64_t{node_count_} - 16;
  // The sign is tested first, because the cast would turn a negative offset into a huge one.
  if (rel < 0 || data_start_ + static_cast<uint64_t>(rel) >= data_.size()) {
    return Fail("data pointer outside the file", Code::kInvalid);
  }
  auto value =
      Decoder(AsBytes(data_), data_start_).Decode(data_start_ + static_cast<uint64_t>(rel));
  if (!value) return std::unexpected(value.error());
  return std::optional<Value>(std::move(*value));
}

}  // namespace korvantile::geoip
