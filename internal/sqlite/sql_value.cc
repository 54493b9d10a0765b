/*
 * Converts and compares SQL values by their type tag. Equality wants equal tags first, so the
 * integer 1 and the double 1.0 differ.
 */
#include "internal/sqlite/sql_value.h"

#include <cmath>
#include <limits>

namespace korvantile::sqlite {

Value Value::Blob(std::string_view bytes) {
  // This constructor copies the bytes and tags them as text, so only the tag is left to change.
  Value v(bytes);
  v.type_ = Type::kBlob;
  return v;
}

int64_t Value::Int64() const {
  switch (type_) {
    case Type::kInt64:
      return int_;
    case Type::kDouble: {
      if (std::isnan(double_)) return 0;
      // 2^63 is exactly representable; anything at or above it is clamped.
      constexpr double kLimit = 9223372036854775808.0;
      if (double_ >= kLimit) return std::numeric_limits<int64_t>::max();
      // -2^63 itself fits in int64_t, so only values below it are clamped; casting an out-of-range
      // double is undefined.
      if (double_ < -kLimit) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(double_);
    }
    default:
      return 0;
  }
}

double Value::Double() const {
  switch (type_) {
    case Type::kInt64:
      return static_cast<double>(int_);
    case Type::kDouble:
      return double_;
    default:
      return 0;
  }
}

bool Value::operator==(const Value& other) const {
  if (type_ != other.type_) return false;
  switch (type_) {
    case Type::kNull:
      return true;
    case Type::kInt64:
      return int_ == other.int_;
    case Type::kDouble:
      return double_ == other.double_;
    default:
      return bytes_ == other.bytes_;
  }
}

}  // namespace korvantile::sqlite
