// ValueFilter answers "no row of this value" without reading the state
// file: a Bloom filter of the sanction values a view's file holds rows of.
// MayHold is false only for a value never added; it is true for about one
// value in a hundred never added, while no more than the capacity were
// added (Full tells when more were).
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
  // Sized for capacity values (at least one).
  explicit ValueFilter(size_t capacity);

  void Add(std::string_view value);
  bool MayHold(std::string_view value) const;
  // More values were added than it was sized for.
  bool Full() const { return added_ > capacity_; }

 private:
  // Ten bits a value and seven probes: about 0.8% of the values never
  // added are answered "maybe".
  static constexpr size_t kBitsPerValue = 10;
  static constexpr int kProbes = 7;

  // The probes of a value: the bit positions, by double hashing.
  template <typename Fn>
  void Probe(std::string_view value, Fn&& fn) const;

  std::vector<uint64_t> words_;
  size_t bits_ = 0;
  size_t capacity_ = 0;
  size_t added_ = 0;
};

}  // namespace korvantile::store
