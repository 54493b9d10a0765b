// Row is one result row copied out of a statement: its values by column
// position (0-based), as Connection::Query and QueryOne return them.
//
// An index past the last column reads as null (0, empty text), so a wrong
// index never crashes. A plain value; safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/sqlite/sql_value.h"

namespace korvantile::sqlite {

class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  // The value of column `i`, or a null value past the last column.
  const Value& operator[](std::size_t i) const;

  bool IsNull(std::size_t i) const { return (*this)[i].is_null(); }
  int64_t Int64(std::size_t i) const { return (*this)[i].Int64(); }
  double Double(std::size_t i) const { return (*this)[i].Double(); }
  // Text or blob bytes; valid as long as the Row.
  std::string_view Text(std::size_t i) const { return (*this)[i].Text(); }

 private:
  std::vector<Value> values_;
};

}  // namespace korvantile::sqlite
