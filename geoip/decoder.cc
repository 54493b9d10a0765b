/*
 * Decodes one value of a MaxMind DB file, with everything nested in it, into a Value. Decode sets
 * the budgets; At reads a control byte and hands over to the pointer, map, array or scalar reader,
 * of which the first three call At again one level deeper. The offset passed by reference moves
 * past what was read. Two budgets, for values and payload bytes, keep a small file full of
 * repeated pointers from growing into a huge result; they are members, so one decoder cannot run
 * two decodes at once.
 */
#include "geoip/decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "fmt/format.h"

namespace korvantile::geoip {
namespace {

using errors::Code;
using errors::Fail;

// Type numbers of the format.
enum Type : unsigned {
  // No type itself: the next byte plus 7 is the number, so 1 there means 8, kInt32.
  kExtended = 0,
  kPointer = 1,
  kText = 2,
  kDouble = 3,
  kBytes = 4,
  kUint16 = 5,
  kUint32 = 6,
  kMap = 7,
  kInt32 = 8,
  kUint64 = 9,
  kUint128 = 10,
  kArray = 11,
  kCacheContainer = 12,
  kEndMarker = 13,
  kBoolean = 14,
  kFloat = 15,
};

std::unexpected<errors::Error> Truncated() { return Fail("truncated", Code::kInvalid); }

}  // namespace

errors::Result<Value> Decoder::Decode(uint64_t offset) {
  values_left_ = kMaxValues;
  bytes_left_ = kMaxPayloadBytes;
  return At(offset, 0);
}

// Does no bounds check: callers compare the length with Left first. Beyond 8 bytes the earliest
// would shift out; n of 0 gives 0.
uint64_t Decoder::BigEndian(uint64_t offset, size_t n) const {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | file_[offset + i];
  return v;
}

errors::Result<Value> Decoder::At(uint64_t& offset, int depth) {
  // Ends pointer cycles too, since following a pointer counts as a level.
  if (depth > kMaxDepth) {
    return Fail("nested deeper than any database this reader accepts", Code::kInvalid);
  }
  if (offset >= file_.size()) return Truncated();
  if (values_left_ == 0) {
    return Fail("more values than any database record this reader accepts", Code::kInvalid);
  }
  --values_left_;
  const uint8_t control = file_[offset++];
  unsigned type = control >> 5;
  if (type == kExtended) {
    if (offset >= file_.size()) return Truncated();
    type = file_[offset++] + 7u;
  }
  // Must come before the size is read: the low five bits of a pointer hold its width and the top
  // bits of its target.
  if (type == kPointer) return Pointer(control, offset, depth);

  uint64_t size = control & 0x1fu;
  if (size >= 29) {
    // 29, 30, 31: the size continues in one, two or three bytes.
    static constexpr uint64_t kBias[] = {29, 285, 65821};
    const size_t n = size - 28;
    if (Left(offset) < n) return Truncated();
    // Low bits 30 with the bytes 00 0f give 285 + 15 = 300.
    size = kBias[n - 1] + BigEndian(offset, n);
    offset += n;
  }
  switch (type) {
    case kMap:
      return Table(size, offset, depth);
    case kArray:
      return Array(size, offset, depth);
    default:
      return Scalar(type, size, offset);
  }
}

errors::Result<Value> Decoder::Pointer(uint8_t control, uint64_t& offset, int depth) {
  const size_t s = (control >> 3) & 0x3u;
  const uint64_t v = control & 0x7u;
  if (Left(offset) < s + 1) return Truncated();
  const uint64_t b = BigEndian(offset, s + 1);
  offset += s + 1;
  uint64_t target = 0;
  switch (s) {
    case 0:
      // The bytes 21 05 in hex give v = 1 and b = 5, so 256 + 5 = 261. The biases below begin
      // where the shorter form ends.
      target = (v << 8) + b;
      break;
    case 1:
      target = (v << 16) + b + 2048;
      break;
    case 2:
      target = (v << 24) + b + 526336;
      break;
    default:
      target = b;
      break;
  }
  // base_ is at most the file's length and target below 2^33: no wrap.
  uint64_t at = base_ + target;
  return At(at, depth + 1);
}

errors::Result<Value> Decoder::Table(uint64_t size, uint64_t& offset, int depth) {
  // A key and a value take at least one byte each, so a larger count cannot be true; refused
  // before memory is reserved for it.
  if (Left(offset) / 2 < size) return Fail("map larger than the file", Code::kInvalid);
  Map fields;
  fields.reserve(std::min<uint64_t>(size, values_left_));
  for (uint64_t i = 0; i < size; ++i) {
    auto key = At(offset, depth + 1);
    if (!key) return std::unexpected(key.error());
    auto value = At(offset, depth + 1);
    if (!value) return std::unexpected(value.error());
    const std::string* text = key->Text();
    // A key that is not text becomes the empty key.
    fields.push_back(Field{text != nullptr ? std::move(*text) : std::string(), std::move(*value)});
  }
  // Sorted by key; of equal keys the later one stays.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Field& a, const Field& b) { return a.key < b.key; });
  Map unique;
  unique.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    // Relies on the stable sort keeping file order among equal keys: a=1, a=2 leaves a=2.
    if (i + 1 < fields.size() && fields[i + 1].key == fields[i].key) continue;
    unique.push_back(std::move(fields[i]));
  }
  return Value(std::move(unique));
}

errors::Result<Value> Decoder::Array(uint64_t size, uint64_t& offset, int depth) {
  if (Left(offset) < size) return Fail("array larger than the file", Code::kInvalid);
  List items;
  items.reserve(std::min<uint64_t>(size, values_left_));
  for (uint64_t i = 0; i < size; ++i) {
    auto item = At(offset, depth + 1);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return Value(std::move(items));
}

errors::Result<Value> Decoder::Scalar(unsigned type, uint64_t size, uint64_t& offset) {
  if (type > kFloat) {
    return Fail(fmt::format("type {} is not one this reader knows", type), Code::kInvalid);
  }
  if (Left(offset) < size) return Fail("value past the end", Code::kInvalid);
  const uint64_t at = offset;
  switch (type) {
    case kText:
    case kBytes: {
      // Counted for each copy made, as pointers may reach the same bytes many times.
      if (bytes_left_ < size) {
        return Fail("more text than any database record this reader accepts", Code::kInvalid);
      }
      bytes_left_ -= size;
      offset += size;
      const auto* p = file_.data() + at;
      if (type == kText) return Value(std::string(reinterpret_cast<const char*>(p), size));
      return Value(Bytes(p, p + size));
    }
    case kDouble: {
      if (Left(at) < 8) return Truncated();
      offset += 8;
      return Value(std::bit_cast<double>(BigEndian(at, 8)));
    }
    case kFloat: {
      if (Left(at) < 4) return Truncated();
      offset += 4;
      return Value(std::bit_cast<float>(static_cast<uint32_t>(BigEndian(at, 4))));
    }
    case kUint16:
    case kUint32:
    case kUint64:
    case kUint128:
      offset += size;
      return Value(static_cast<uint64_t>(BigEndian(at, std::min<uint64_t>(size, 8))));
    case kInt32:
      offset += size;
      // A short payload is padded with zeros, not sign-extended: ff ff reads as 65535.
      return Value(
          static_cast<int32_t>(static_cast<uint32_t>(BigEndian(at, std::min<uint64_t>(size, 4)))));
    case kBoolean:
      // The size field is the value itself, so the offset stays put.
      return Value(size != 0);
    default:  // cache container, end marker: no payload
      return Value();
  }
}

}  // namespace korvantile::geoip
