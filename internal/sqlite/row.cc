/*
 * Reads a column by position, answering one shared null past the end.
 */
#include "internal/sqlite/row.h"

namespace korvantile::sqlite {

const Value& Row::operator[](std::size_t i) const {
  static const Value kNull;
  return i < values_.size() ? values_[i] : kNull;
}

}  // namespace korvantile::sqlite
