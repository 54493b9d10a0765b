// ValueFilter answers "no row of this value" without reading the state
// file: a Bloom filter of the sanction values a view's file holds rows of.
// MayHold is false only for a value never added, and true for about one
// value in a hundred never added, more as it grows: once as many values as
// it was sized for were added it takes another level twice as large, so it
// never needs its values again, and a value never added is answered "maybe"
// by about one level in a hundred.
//
// Not safe across threads: one owner adds and asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvantile::store {

class ValueFilter {
 public:
  // Sized for capacity values (at least one) before it grows.
  explicit ValueFilter(size_t capacity);

  void Add(std::string_view value);
  bool MayHold(std::string_view value) const;
  // The levels it holds.
  size_t Levels() const { return levels_.size(); }

 private:
  // Ten bits a value and seven probes: about 0.8% of the values never
  // added are answered "maybe" by a level that holds as many as it was
  // sized for.
  static constexpr size_t kBitsPerValue = 10;
  static constexpr int kProbes = 7;

  struct Level {
    explicit Level(size_t capacity);
    // Calls fn with the word and bit of each probe of the value's hash.
    template <typename Fn>
    void Probe(uint64_t hash, Fn&& fn) const;

    std::vector<uint64_t> words;
    size_t bits = 0;
    size_t capacity = 0;
    size_t added = 0;
  };

  std::vector<Level> levels_;
};

}  // namespace korvantile::store
