#include "internal/store/value_filter.h"

#include <algorithm>
#include <functional>

namespace korvantile::store {

ValueFilter::ValueFilter(size_t capacity)
    : words_((std::max<size_t>(capacity, 1) * kBitsPerValue + 63) / 64),
      bits_(words_.size() * 64),
      capacity_(std::max<size_t>(capacity, 1)) {}

template <typename Fn>
void ValueFilter::Probe(std::string_view value, Fn&& fn) const {
  const uint64_t h = std::hash<std::string_view>{}(value);
  // A second hash of the value (its halves swapped, never zero) spaces the
  // probes.
  const uint64_t step = (h >> 32 | h << 32) | 1;
  uint64_t at = h;
  for (int i = 0; i < kProbes; ++i, at += step) fn(static_cast<size_t>(at % bits_));
}

void ValueFilter::Add(std::string_view value) {
  ++added_;
  Probe(value, [this](size_t bit) { words_[bit / 64] |= uint64_t{1} << (bit % 64); });
}

bool ValueFilter::MayHold(std::string_view value) const {
  bool all = true;
  Probe(value, [&](size_t bit) { all = all && (words_[bit / 64] >> (bit % 64) & 1) != 0; });
  return all;
}

}  // namespace korvantile::store
