/*
 * Finds entries as pointers into the table itself, and compares values by kind first, then
 * content.
 */
#include "geoip/value.h"

#include <algorithm>

namespace korvantile::geoip {

const Value* Value::Find(std::string_view key) const {
  const Map* m = AsMap();
  if (m == nullptr) return nullptr;
  auto it = std::lower_bound(m->begin(), m->end(), key,
                             [](const Field& f, std::string_view k) { return f.key < k; });
  // With keys "a" and "c", a search for "b" stops at "c", hence the second test.
  if (it == m->end() || it->key != key) return nullptr;
  return &it->value;
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

}  // namespace korvantile::geoip
