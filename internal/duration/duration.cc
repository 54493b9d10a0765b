#include "internal/duration/duration.h"

#include <array>
#include <optional>

#include "internal/text/quote.h"

namespace korvantile::duration {
namespace {

// Magnitudes are summed unsigned up to 2^63 so that the most negative value
// is reachable; a positive result must stay one below.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", kNanosecond},
    {"us", kMicrosecond},
    {"\xC2\xB5s", kMicrosecond},  // U+00B5 micro sign
    {"\xCE\xBCs", kMicrosecond},  // U+03BC Greek small letter mu
    {"ms", kMillisecond},
    {"s", kSecond},
    {"m", kMinute},
    {"h", kHour},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

errors::Error Invalid(std::string_view text) {
  return errors::Error("invalid duration " + text::Quote(text), errors::Code::kInvalid);
}

std::optional<uint64_t> UnitNanos(std::string_view name) {
  for (const Unit& u : kUnits) {
    if (u.name == name) return u.nanos;
  }
  return std::nullopt;
}

// Reads leading digits into *value; false when they exceed kMaxMagnitude.
bool LeadingInt(std::string_view* s, uint64_t* value) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>((*s)[i] - '0');
    if (v > (kMaxMagnitude - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  s->remove_prefix(i);
  return true;
}

// floor(0.<digits> * unit), exactly: the digits are multiplied by the unit
// from the last one up, so the carry that leaves the first digit is the whole
// part. Each step stays below 10 * unit, far inside uint64.
uint64_t FractionNanos(std::string_view digits, uint64_t unit) {
  uint64_t carry = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    carry = (static_cast<uint64_t>(digits[i] - '0') * unit + carry) / 10;
  }
  return carry;
}

// Appends the decimal digits of v.
void AppendUint(std::string* out, uint64_t v) {
  char buf[20];
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out->push_back(buf[--n]);
}

// Appends v / 10^prec as a decimal with the fraction's trailing zeros (and
// then its point) left out.
void AppendScaled(std::string* out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  AppendUint(out, v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  char digits[9];
  for (int i = prec; i-- > 0; frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  int n = prec;
  while (digits[n - 1] == '0') --n;
  out->push_back('.');
  out->append(digits, static_cast<size_t>(n));
}

}  // namespace

errors::Result<int64_t> Parse(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::unexpected(Invalid(text));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return std::unexpected(Invalid(text));
    const size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(&s, &whole)) return std::unexpected(Invalid(text));
    const bool has_whole = s.size() != before;
    std::string_view fraction;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t n = 0;
      while (n < s.size() && IsDigit(s[n])) ++n;
      fraction = s.substr(0, n);
      s.remove_prefix(n);
    }
    if (!has_whole && fraction.empty()) return std::unexpected(Invalid(text));
    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) {
      return errors::Fail("missing unit in duration " + text::Quote(text), errors::Code::kInvalid);
    }
    const std::string_view unit_name = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    const std::optional<uint64_t> unit = UnitNanos(unit_name);
    if (!unit) {
      return errors::Fail(
          "unknown unit " + text::Quote(unit_name) + " in duration " + text::Quote(text),
          errors::Code::kInvalid);
    }
    if (whole > kMaxMagnitude / *unit) return std::unexpected(Invalid(text));
    uint64_t part = whole * *unit + FractionNanos(fraction, *unit);
    if (part > kMaxMagnitude || total > kMaxMagnitude - part) return std::unexpected(Invalid(text));
    total += part;
  }
  if (negative) return static_cast<int64_t>(0 - total);
  if (total > kMaxMagnitude - 1) return std::unexpected(Invalid(text));
  return static_cast<int64_t>(total);
}

std::string Format(int64_t ns) {
  if (ns == 0) return "0s";
  std::string out;
  // The magnitude as unsigned, so that INT64_MIN has one.
  const uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  if (u < static_cast<uint64_t>(kMicrosecond)) {
    AppendUint(&out, u);
    out.append("ns");
  } else if (u < static_cast<uint64_t>(kMillisecond)) {
    AppendScaled(&out, u, 3);
    out.append("\xC2\xB5s");
  } else if (u < static_cast<uint64_t>(kSecond)) {
    AppendScaled(&out, u, 6);
    out.append("ms");
  } else {
    const uint64_t seconds_ns = u % static_cast<uint64_t>(kMinute);
    const uint64_t minutes = u / static_cast<uint64_t>(kMinute);
    if (minutes >= 60) {
      AppendUint(&out, minutes / 60);
      out.push_back('h');
    }
    if (minutes > 0) {
      AppendUint(&out, minutes % 60);
      out.push_back('m');
    }
    AppendScaled(&out, seconds_ns, 9);
    out.push_back('s');
  }
  return out;
}

std::string Compact(int64_t ns) {
  if (ns >= kMinute)
    return std::to_string(ns / kMinute) + "m" + std::to_string(ns / kSecond % 60) + "s";
  if (ns >= kSecond) return std::to_string(ns / kSecond) + "s";
  return std::to_string(ns / kMillisecond) + "ms";
}

}  // namespace korvantile::duration
