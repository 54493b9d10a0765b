// Unpacker reads MessagePack values one at a time from a byte string, for
// the hits snapshot: maps, lists, texts (str or bin), integers, and a Skip
// for any value of a field the reader does not know.
//
// Contract: every read checks the type and the bytes left; a value of
// another type, a length past the end, or nesting deeper than kMaxDepth is a
// fault (kInvalid) naming the byte offset. Texts are views into the bytes
// given, valid while they are. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::eval {

class Unpacker {
 public:
  // Nesting that Skip follows; hostile input cannot exhaust the stack.
  static constexpr int kMaxDepth = 64;

  explicit Unpacker(std::string_view bytes) : b_(bytes) {}

  errors::Result<size_t> Map();
  errors::Result<size_t> Array();
  errors::Result<std::string_view> Str();
  errors::Result<int64_t> Int();
  errors::Result<uint64_t> Uint();
  errors::Status Skip(int depth = 0);
  bool AtEnd() const { return pos_ == b_.size(); }
  // The first byte of the next value, or -1 at the end.
  int Peek() const { return AtEnd() ? -1 : static_cast<unsigned char>(b_[pos_]); }

 private:
  errors::Result<uint64_t> Be(size_t n);
  errors::Result<size_t> Length(size_t n);
  std::unexpected<errors::Error> Bad(std::string_view what) const;

  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace korvantile::eval
