/*
 * Hashes a value once and lets Probe turn the hash into bit positions, which Add sets in the
 * newest level and MayHold tests level by level until one has them all set.
 */
#include "internal/store/value_filter.h"

#include <algorithm>
#include <functional>

namespace korvantile::store {

// Rounded up to whole words: capacity 100 needs 1000 bits, so 16 words, 1024 bits. bits is
// computed from words, which must stay declared before it.
ValueFilter::Level::Level(size_t capacity_values)
    : words((std::max<size_t>(capacity_values, 1) * kBitsPerValue + 63) / 64),
      bits(words.size() * 64),
      capacity(std::max<size_t>(capacity_values, 1)) {}

template <typename Fn>
void ValueFilter::Level::Probe(uint64_t hash, Fn&& fn) const {
  // A second hash of the value (its halves swapped, never zero) spaces the
  // probes.
  const uint64_t step = (hash >> 32 | hash << 32) | 1;
  uint64_t at = hash;
  for (int i = 0; i < kProbes; ++i, at += step) {
    const size_t bit = static_cast<size_t>(at % bits);
    fn(bit / 64, uint64_t{1} << (bit % 64));
  }
}

ValueFilter::ValueFilter(size_t capacity) { levels_.emplace_back(capacity); }

void ValueFilter::Add(std::string_view value) {
  if (levels_.back().added >= levels_.back().capacity) {
    levels_.emplace_back(2 * levels_.back().capacity);
  }
  // Taken only after the growth above, which may move the levels.
  Level& level = levels_.back();
  // Counts calls, not distinct values: one added twice takes two places.
  ++level.added;
  level.Probe(std::hash<std::string_view>{}(value),
              [&level](size_t word, uint64_t mask) { level.words[word] |= mask; });
}

bool ValueFilter::MayHold(std::string_view value) const {
  const uint64_t hash = std::hash<std::string_view>{}(value);
  return std::any_of(levels_.begin(), levels_.end(), [hash](const Level& level) {
    bool all = true;
    // One clear bit proves the value was not added to this level.
    level.Probe(hash, [&](size_t word, uint64_t mask) { all = all && (level.words[word] & mask); });
    return all;
  });
}

}  // namespace korvantile::store
