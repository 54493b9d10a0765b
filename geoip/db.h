// DB is one country or AS database in the MaxMind DB file format: a binary
// search tree over the bits of addresses (two records per node, 24, 28 or
// 32 bits each), a 16-byte separator, a data section of typed values, and a
// metadata table after a fixed marker near the end of the file.
//
// Parse checks the metadata and that the tree fits in the file; Lookup walks
// the tree for one address (no allocation while it walks) and decodes the
// record it reaches. Every offset taken from the file is checked before use,
// and decoding is bounded (see Decoder), so a crafted file gives an error,
// never a crash or an unbounded amount of work.
//
// A DB never changes after Parse and holds the whole file in memory; it is
// safe to share across threads (hold it by std::shared_ptr<const DB>).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "geoip/value.h"
#include "internal/errors/error.h"
#include "internal/netaddr/addr.h"

namespace korvantile::geoip {

class DB {
 public:
  // The marker is searched for in this many bytes at the end of the file.
  static constexpr size_t kMetadataWindow = 128 * 1024;
  // Files beyond this are refused before they are read: the largest real
  // databases (city level, every language) are a few hundred megabytes.
  static constexpr size_t kMaxFileBytes = size_t{1} << 30;

  // Reads the whole file at `path` and parses it; a read error comes back
  // unchanged ("open <path>: ...", errno kept; a file beyond kMaxFileBytes
  // or not a regular file is refused).
  static errors::Result<DB> Open(const std::string& path);
  static errors::Result<DB> Parse(std::string data);

  // The decoded record of the network that holds `addr`; nullopt when the
  // database holds none (also for an IPv6 address in a tree of IPv4
  // addresses).
  errors::Result<std::optional<Value>> Lookup(const netaddr::Addr& addr) const;

  uint32_t NodeCount() const { return node_count_; }
  int RecordSize() const { return record_size_; }
  int IPVersion() const { return ip_version_; }
  uint64_t DataStart() const { return data_start_; }
  uint32_t IPv4Start() const { return ipv4_start_; }
  // The metadata's "database_type" and "build_epoch" (Unix seconds).
  const std::string& Type() const { return type_; }
  int64_t Built() const { return built_; }

 private:
  DB() = default;
  // Record `side` (0 left, 1 right) of node `node` (below node_count_).
  uint32_t Record(uint32_t node, int side) const;
  // Follows the bits of `bytes` from node `start`.
  errors::Result<std::optional<Value>> Walk(std::span<const uint8_t> bytes, uint32_t start) const;

  std::string data_;
  uint32_t node_count_ = 0;
  int record_size_ = 0;
  int ip_version_ = 0;
  uint64_t tree_size_ = 0;
  uint64_t data_start_ = 0;
  uint32_t ipv4_start_ = 0;
  std::string type_;
  int64_t built_ = 0;
};

}  // namespace korvantile::geoip
