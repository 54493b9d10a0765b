// Value is one decoded value of a country or AS database's data section:
// text, a 64-bit or 32-bit float, bytes, an unsigned integer (every unsigned
// width of the format, kept in 64 bits), a signed 32-bit integer, a boolean,
// a list, a table from text to value, or nothing.
//
// A table keeps its entries sorted by key, one entry per key, so Find is a
// binary search. Value is an immutable-once-built value type; a const Value
// may be shared across threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvantile::geoip {

class Value;
struct Field;

using List = std::vector<Value>;
// Sorted by key, keys unique.
using Map = std::vector<Field>;
using Bytes = std::vector<uint8_t>;

class Value {
 public:
  Value() = default;
  // Defined below Field: the variant's constructors need it complete.
  explicit Value(std::string text);
  explicit Value(double d);
  explicit Value(float f);
  explicit Value(Bytes b);
  explicit Value(uint64_t u);
  explicit Value(int32_t i);
  explicit Value(bool b);
  explicit Value(List l);
  explicit Value(Map m);

  bool IsNothing() const { return std::holds_alternative<std::monostate>(v_); }
  // Each gives the value when it is of that kind, else nullptr.
  const std::string* Text() const { return std::get_if<std::string>(&v_); }
  const double* Double() const { return std::get_if<double>(&v_); }
  const float* Float() const { return std::get_if<float>(&v_); }
  const Bytes* Data() const { return std::get_if<Bytes>(&v_); }
  const uint64_t* Uint() const { return std::get_if<uint64_t>(&v_); }
  const int32_t* Int32() const { return std::get_if<int32_t>(&v_); }
  const bool* Bool() const { return std::get_if<bool>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const Map* AsMap() const { return std::get_if<Map>(&v_); }

  // The entry under `key` when this is a table that has one, else nullptr.
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::monostate, std::string, double, float, Bytes, uint64_t, int32_t, bool, List,
               Map>
      v_;
};

struct Field {
  std::string key;
  Value value;
  friend bool operator==(const Field&, const Field&) = default;
};

inline Value::Value(std::string text) : v_(std::move(text)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(float f) : v_(f) {}
inline Value::Value(Bytes b) : v_(std::move(b)) {}
inline Value::Value(uint64_t u) : v_(u) {}
inline Value::Value(int32_t i) : v_(i) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(List l) : v_(std::move(l)) {}
inline Value::Value(Map m) : v_(std::move(m)) {}

}  // namespace korvantile::geoip
