// Factor is a multiplier of point counts (a trust entry's require, a
// policy's tighten) held as the exact fraction of its decimal digits, so
// that 50 points at 1.1 are 55 and 21 points divided by 1.4 are 15: the
// binary double nearest to 1.1 lies above it, and a product rounded up in
// floating point would give 56.
//
// The configuration keeps a multiplier as a double read from its decimal
// text; FromDouble recovers that text as the shortest decimal form that
// reads back to the same double, which for any factor written with up to 15
// significant digits is exactly the one written.
//
// A plain value; safe to share across threads.
#pragma once

#include <cstdint>

namespace korvantile::sanction {

class Factor {
 public:
  Factor() = default;  // zero
  static Factor FromDouble(double value);

  bool IsZero() const { return mantissa_ == 0; }
  // Whether the factor is above 1.
  bool AboveOne() const;

  // points x factor, rounded up to a whole number; saturated at INT64_MAX.
  // Points of 0 or less come back unchanged.
  int64_t MulCeil(int64_t points) const;
  // points / factor^n, rounded up to a whole number, for a factor above 1
  // and n >= 1; points of 0 or less, n below 1 or a factor not above 1 give
  // points unchanged. Exact for every n; the work grows with n times the
  // factor's digits and stops as soon as the quotient is at most 1.
  int64_t DivPowCeil(int64_t points, int64_t n) const;

 private:
  // The factor is mantissa_ x 10^exponent_, mantissa_ below 10^17 (the
  // digits of the shortest form), 0 for the zero factor.
  uint64_t mantissa_ = 0;
  int exponent_ = 0;
};

}  // namespace korvantile::sanction
