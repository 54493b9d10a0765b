// Decoder reads the typed values of a database file: the metadata table
// and the records of the data section.
//
// Pointers are taken from `base` (the data section's start; 0 while the
// metadata is read, so a pointer there counts from the start of the file).
// Every offset and size is checked against the file before it is used, in
// 64-bit arithmetic that cannot wrap. Work is bounded three ways: nesting
// (tables, lists and pointer targets) at most kMaxDepth deep, at most
// kMaxValues values and kMaxPayloadBytes bytes of text and bytes built by one
// Decode. Without the last two, a small crafted file whose tables point at
// themselves again and again would decode into more values than memory
// holds, although no single nesting is deep.
//
// A Decoder only reads the bytes it is given; it is not safe to share one
// across threads (its budget changes), but any number may read one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "geoip/value.h"
#include "internal/errors/error.h"

namespace korvantile::geoip {

class Decoder {
 public:
  // Depth 0 to 32 decodes; no real database nests anywhere near as deep.
  static constexpr int kMaxDepth = 32;
  // Real records hold tens to a few hundred values (a city record with the
  // names of its places in a dozen languages); a metadata table about as
  // many. These leave room a hundredfold while capping one decode at a few
  // tens of megabytes.
  static constexpr size_t kMaxValues = 1u << 16;
  static constexpr size_t kMaxPayloadBytes = 16u << 20;

  Decoder(std::span<const uint8_t> file, uint64_t base) : file_(file), base_(base) {}

  // The value at file offset `offset`, with a fresh budget.
  errors::Result<Value> Decode(uint64_t offset);

 private:
  errors::Result<Value> At(uint64_t& offset, int depth);
  errors::Result<Value> Pointer(uint8_t control, uint64_t& offset, int depth);
  errors::Result<Value> Table(uint64_t size, uint64_t& offset, int depth);
  errors::Result<Value> Array(uint64_t size, uint64_t& offset, int depth);
  errors::Result<Value> Scalar(unsigned type, uint64_t size, uint64_t& offset);
  // Bytes left in the file from `offset` (0 past the end).
  uint64_t Left(uint64_t offset) const { return offset < file_.size() ? file_.size() - offset : 0; }
  // Big-endian number of the `n` bytes at `offset` (n <= 8, in range).
  uint64_t BigEndian(uint64_t offset, size_t n) const;

  std::span<const uint8_t> file_;
  uint64_t base_;
  size_t values_left_ = kMaxValues;
  size_t bytes_left_ = kMaxPayloadBytes;
};

}  // namespace korvantile::geoip
