/*
 * Reads a double as decimal digits and a power of ten, then multiplies or divides whole point
 * counts by it in exact integer arithmetic, rounding up. MulCeil and DivPowCeil each set up a
 * fraction x over y of Big numbers, putting negative powers of ten on the opposite side so that
 * both stay whole. CeilQuotient then finds the rounded quotient by comparing products, so no long
 * division is needed. It requires x of at least 1, which is why zero factors and points of 0 or
 * less are answered before it is reached.
 */
#include "internal/sanction/factor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvantile::sanction {
namespace {

// An unsigned number of any size, 32-bit limbs, least significant first,
// no leading zero limbs. Only what exact rounding of a quotient needs.
class Big {
 public:
  explicit Big(uint64_t v) {
    for (; v != 0; v >>= 32) limbs_.push_back(static_cast<uint32_t>(v));
  }

  Big operator*(const Big& o) const {
    Big r(0);
    if (limbs_.empty() || o.limbs_.empty()) return r;
    r.limbs_.assign(limbs_.size() + o.limbs_.size(), 0);
    for (size_t i = 0; i < limbs_.size(); ++i) {
      uint64_t carry = 0;
      for (size_t j = 0; j < o.limbs_.size(); ++j) {
        // Cannot overflow: the largest product plus two largest limbs is (2^32-1)^2 + 2(2^32-1),
        // exactly 2^64-1.
        const uint64_t cur = uint64_t{limbs_[i]} * o.limbs_[j] + r.limbs_[i + j] + carry;
        r.limbs_[i + j] = static_cast<uint32_t>(cur);
        carry = cur >> 32;
      }
      // Plain assignment is enough, since earlier rows reached only the limb below this one.
      r.limbs_[i + o.limbs_.size()] = static_cast<uint32_t>(carry);
    }
    while (!r.limbs_.empty() && r.limbs_.back() == 0) r.limbs_.pop_back();
    return r;
  }

  friend bool operator>=(const Big& a, const Big& b) {
    // Comparing sizes is valid only because numbers carry no leading zero limbs, hence the
    // trimming in operator*.
    if (a.limbs_.size() != b.limbs_.size()) return a.limbs_.size() > b.limbs_.size();
    for (size_t i = a.limbs_.size(); i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] > b.limbs_[i];
    }
    return true;
  }

 private:
  std::vector<uint32_t> limbs_;
};

// Goes in steps of nine digits because 10^9 still fits one limb; 10^20 is two such steps and then
// 100.
Big Pow10(int k) {
  Big r(1);
  for (; k >= 9; k -= 9) r = r * Big(1000000000);
  uint64_t rest = 1;
  for (; k > 0; --k) rest *= 10;
  return r * Big(rest);
}

// The smallest d in [1, INT64_MAX] with d x y >= x, for x >= 1: the
// quotient x / y rounded up, saturated.
int64_t CeilQuotient(const Big& x, const Big& y) {
  int64_t lo = 1, hi = std::numeric_limits<int64_t>::max();
  // Past this check hi satisfies hi x y >= x, and the search keeps that true while narrowing. For
  // 50 points at 1.1, x is 550 and y is 10, so it ends at 55.
  if (!(Big(static_cast<uint64_t>(hi)) * y >= x)) return hi;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (Big(static_cast<uint64_t>(mid)) * y >= x) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace

Factor Factor::FromDouble(double value) {
  Factor f;
  // Written as a negation so that NaN is caught too; it becomes the zero factor, like negative and
  // infinite values.
  if (!(value > 0) || !std::isfinite(value)) return f;
  char buf[64];
  // Without a precision argument to_chars gives the shortest form that reads back the same: 1.1
  // becomes "1.1e+00", stored as mantissa 11 and exponent -1.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) return f;
  // d[.ddd]e±XX
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  int digits_after_point = 0;
  for (size_t i = 0; i < e; ++i) {
    if (text[i] == '.') {
      digits_after_point = static_cast<int>(e - i - 1);
      continue;
    }
    f.mantissa_ = f.mantissa_ * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  int exp10 = 0;
  // from_chars does not accept a leading plus sign, so it is skipped, while a minus is left for it
  // to read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp10);
  f.exponent_ = exp10 - digits_after_point;
  return f;
}

bool Factor::AboveOne() const {
  if (mantissa_ == 0) return false;
  // mantissa x 10^exponent > 1
  if (exponent_ >= 0) return mantissa_ > 1 || exponent_ > 0;
  // Tests mantissa > 10^-exponent strictly; for 1.1 that is 11 > 10.
  return !(Pow10(-exponent_) >= Big(mantissa_));
}

int64_t Factor::MulCeil(int64_t points) const {
  if (points <= 0) return points;
  if (mantissa_ == 0) return 0;
  const Big x = Big(static_cast<uint64_t>(points)) * Big(mantissa_) * Pow10(std::max(exponent_, 0));
  return CeilQuotient(x, Pow10(std::max(-exponent_, 0)));
}

int64_t Factor::DivPowCeil(int64_t points, int64_t n) const {
  if (points <= 0 || n < 1 || !AboveOne()) return points;
  // points / (m 10^e)^n = points 10^(-e n) / (m^n 10^(e n)): x over y.
  const Big up = Pow10(std::max(-exponent_, 0));
  // For 21 points at 1.4, up is 10 and down is 14, so one round gives 210 / 14 = 15. Rounding
  // happens once, after the last round.
  const Big down = Big(mantissa_) * Pow10(std::max(exponent_, 0));
  Big x(static_cast<uint64_t>(points)), y(1);
  for (int64_t i = 0; i < n; ++i) {
    x = x * up;
    y = y * down;
    if (y >= x) return 1;  // the quotient is at most 1 from here on
  }
  return CeilQuotient(x, y);
}

}  // namespace korvantile::sanction
