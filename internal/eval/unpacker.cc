/*
 * Decodes MessagePack by looking at the type byte with Peek, stepping over it, and taking the
 * length or number that follows. The cursor pos_ is the only state that changes, and it never
 * passes the end, which keeps the unsigned size minus pos_ from wrapping. Map and Array return
 * just a count, so the caller must then read that many pairs or values in order. After a fault the
 * cursor may stand inside a value, so reading cannot be resumed from there.
 */
#include "internal/eval/unpacker.h"

#include <fmt/format.h>

namespace korvantile::eval {

std::unexpected<errors::Error> Unpacker::Bad(std::string_view what) const {
  return errors::Fail(fmt::format("{} at byte {}", what, pos_), errors::Code::kInvalid);
}

errors::Result<uint64_t> Unpacker::Be(size_t n) {
  if (b_.size() - pos_ < n) return Bad("truncated value");
  uint64_t v = 0;
  // Big-endian: bytes 0x01 0x2c give 1 * 256 + 44 = 300. The cast to unsigned char keeps a byte of
  // 0x80 or more from spreading sign bits over v.
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b_[pos_ + i]);
  pos_ += n;
  return v;
}

errors::Result<size_t> Unpacker::Length(size_t n) {
  auto v = Be(n);
  if (!v) return std::unexpected(v.error());
  return static_cast<size_t>(*v);
}

errors::Result<size_t> Unpacker::Map() {
  // At the end Peek gives -1, which lies in none of the ranges below and so ends in the type
  // fault.
  const int t = Peek();
  size_t n = 0;
  if (t >= 0x80 && t <= 0x8f) {
    ++pos_;
    // The short form holds the count in the low four bits: 0x83 is a map of 3 pairs.
    n = static_cast<size_t>(t & 0x0f);
  } else if (t == 0xde || t == 0xdf) {
    ++pos_;
    auto len = Length(t == 0xde ? 2 : 4);
    if (!len) return len;
    n = *len;
  } else {
    return Bad("expected a record");
  }
  // Each entry takes at least two bytes.
  if (n > (b_.size() - pos_) / 2) return Bad("record longer than the data");
  return n;
}

errors::Result<size_t> Unpacker::Array() {
  const int t = Peek();
  size_t n = 0;
  if (t >= 0x90 && t <= 0x9f) {
    ++pos_;
    n = static_cast<size_t>(t & 0x0f);
  } else if (t == 0xdc || t == 0xdd) {
    ++pos_;
    auto len = Length(t == 0xdc ? 2 : 4);
    if (!len) return len;
    n = *len;
  } else {
    return Bad("expected a list");
  }
  // An element takes at least one byte, so a larger count cannot be met; it is refused before a
  // caller reserves or loops on it.
  if (n > b_.size() - pos_) return Bad("list longer than the data");
  return n;
}

errors::Result<std::string_view> Unpacker::Str() {
  const int t = Peek();
  size_t n = 0;
  if (t >= 0xa0 && t <= 0xbf) {
    ++pos_;
    // The low five bits are the length, so 0xa5 starts a text of 5 bytes.
    n = static_cast<size_t>(t & 0x1f);
  } else if (t == 0xd9 || t == 0xc4) {
    ++pos_;
    auto len = Length(1);
    if (!len) return std::unexpected(len.error());
    n = *len;
  } else if (t == 0xda || t == 0xc5) {
    ++pos_;
    auto len = Length(2);
    if (!len) return std::unexpected(len.error());
    n = *len;
  } else if (t == 0xdb || t == 0xc6) {
    ++pos_;
    auto len = Length(4);
    if (!len) return std::unexpected(len.error());
    n = *len;
  } else {
    return Bad("expected a text");
  }
  if (b_.size() - pos_ < n) return Bad("text longer than the data");
  std::string_view s = b_.substr(pos_, n);
  pos_ += n;
  return s;
}

errors::Result<int64_t> Unpacker::Int() {
  const int t = Peek();
  // Must come before the next test, which -1 would pass and be returned as a value.
  if (t < 0) return Bad("expected an integer");
  if (t <= 0x7f) {
    ++pos_;
    return t;
  }
  if (t >= 0xe0) {
    ++pos_;
    // The byte is itself the number in two's complement: 0xff is -1, 0xe0 is -32.
    return static_cast<int64_t>(static_cast<int8_t>(t));
  }
  const size_t sizes[] = {1, 2, 4, 8};
  if (t >= 0xcc && t <= 0xcf) {
    ++pos_;
    auto v = Be(sizes[t - 0xcc]);
    if (!v) return std::unexpected(v.error());
    if (*v > static_cast<uint64_t>(INT64_MAX)) return Bad("integer out of range");
    return static_cast<int64_t>(*v);
  }
  if (t >= 0xd0 && t <= 0xd3) {
    const size_t n = sizes[t - 0xd0];
    ++pos_;
    auto v = Be(n);
    if (!v) return std::unexpected(v.error());
    // Sign-extend from n bytes.
    const int shift = static_cast<int>(64 - 8 * n);
    // For the single byte 0xfe the shift is 56: it moves to the top, and the signed shift back
    // gives -2. Eight bytes need no shift.
    return static_cast<int64_t>(*v << shift) >> shift;
  }
  return Bad("expected an integer");
}

errors::Result<uint64_t> Unpacker::Uint() {
  const int t = Peek();
  // The unsigned forms are read here because Int refuses values above INT64_MAX.
  if (t >= 0xcc && t <= 0xcf) {
    const size_t sizes[] = {1, 2, 4, 8};
    ++pos_;
    return Be(sizes[t - 0xcc]);
  }
  const size_t at = pos_;
  auto v = Int();
  if (!v) return std::unexpected(v.error());
  if (*v < 0) {
    // Back to the type byte, so that the fault names where the value starts.
    pos_ = at;
    return Bad("expected an unsigned integer");
  }
  return static_cast<uint64_t>(*v);
}

errors::Status Unpacker::Skip(int depth) {
  // The outermost value has depth 0 and each map or list adds one, so depth 64 is still read and
  // 65 is refused.
  if (depth > kMaxDepth) return Bad("nesting too deep");
  const int t = Peek();
  if (t < 0) return Bad("truncated value");
  // Taken out of the integer range below, since Int would fail on a large but valid value.
  if (t == 0xcf) {
    if (auto v = Uint(); !v) return std::unexpected(v.error());
    return {};
  }
  if (t <= 0x7f || t >= 0xe0 || (t >= 0xcc && t <= 0xd3)) {
    if (auto v = Int(); !v) return std::unexpected(v.error());
    return {};
  }
  if ((t >= 0xa0 && t <= 0xbf) || (t >= 0xd9 && t <= 0xdb) || (t >= 0xc4 && t <= 0xc6)) {
    if (auto s = Str(); !s) return std::unexpected(s.error());
    return {};
  }
  if ((t >= 0x80 && t <= 0x8f) || t == 0xde || t == 0xdf) {
    auto n = Map();
    if (!n) return std::unexpected(n.error());
    // Keys are skipped like values and may be of any type. Doubling cannot overflow, as Map holds
    // the count to half the bytes left.
    for (size_t i = 0; i < 2 * *n; ++i) {
      if (auto st = Skip(depth + 1); !st) return st;
    }
    return {};
  }
  if ((t >= 0x90 && t <= 0x9f) || t == 0xdc || t == 0xdd) {
    auto n = Array();
    if (!n) return std::unexpected(n.error());
    for (size_t i = 0; i < *n; ++i) {
      if (auto st = Skip(depth + 1); !st) return st;
    }
    return {};
  }
  size_t n = 0;  // bytes after the type byte
  switch (t) {
    case 0xc0:  // nil
    case 0xc2:  // false
    case 0xc3:  // true
      break;
    case 0xca:
      n = 4;
      break;
    case 0xcb:
      n = 8;
      break;
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      // One byte of extension type plus 1, 2, 4, 8 or 16 of data: 0xd6 gives 1 + 4 = 5.
      n = 1 + (size_t{1} << (t - 0xd4));
      break;
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      ++pos_;
      auto len = Length(t == 0xc7 ? 1 : t == 0xc8 ? 2 : 4);
      if (!len) return std::unexpected(len.error());
      // The stored length leaves out the extension's type byte, hence the one more.
      if (b_.size() - pos_ < *len + 1) return Bad("truncated value");
      pos_ += *len + 1;
      return {};
    }
    default:
      return Bad("unknown value type");
  }
  ++pos_;
  if (b_.size() - pos_ < n) return Bad("truncated value");
  pos_ += n;
  return {};
}

}  // namespace korvantile::eval
