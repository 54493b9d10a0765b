// Value is one SQL value (null, 64-bit integer, double, text or blob), used
// in parameter lists and in the rows that Connection::Query returns.
//
// A Value owns its bytes. Integer constructors accept only types that fit
// in int64_t without loss (all signed types, unsigned types up to 32 bits);
// cast a size_t or uint64_t explicitly. A plain value; safe to copy between
// threads.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvantile::sqlite {

// Integer types a Value or a parameter takes as a 64-bit SQL integer.
template <typename T>
concept LosslessInteger = std::integral<T> &&(std::is_signed_v<T> || sizeof(T) < sizeof(int64_t));

class Value {
 public:
  enum class Type { kNull, kInt64, kDouble, kText, kBlob };

  Value() = default;
  Value(std::nullptr_t) {}
  template <LosslessInteger T>
  Value(T v) : type_(Type::kInt64), int_(static_cast<int64_t>(v)) {}
  template <std::floating_point T>
  Value(T v) : type_(Type::kDouble), double_(static_cast<double>(v)) {}
  Value(std::string text) : type_(Type::kText), bytes_(std::move(text)) {}
  Value(std::string_view text) : type_(Type::kText), bytes_(text) {}
  Value(const char* text) : type_(Type::kText), bytes_(text) {}

  // A blob holding `bytes` (any bytes, NUL included).
  static Value Blob(std::string_view bytes);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }

  // The integer; a double is truncated toward zero (clamped to the int64
  // range, NaN gives 0); null, text and blob give 0.
  int64_t Int64() const;
  // The double; an integer is converted; null, text and blob give 0.
  double Double() const;
  // The bytes of a text or blob; empty for the other types.
  std::string_view Text() const { return bytes_; }

  bool operator==(const Value& other) const;

 private:
  Type type_ = Type::kNull;
  int64_t int_ = 0;
  double double_ = 0;
  std::string bytes_;
};

}  // namespace korvantile::sqlite
