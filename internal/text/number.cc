/*
 * Converts between numbers and text with std::to_chars and std::from_chars, which ignore the
 * locale and report errors by value. The integer parsers first require nothing but digits, and
 * each parser then checks that the conversion reached the end of the text.
 */
#include "internal/text/number.h"

#include <charconv>
#include <system_error>

namespace korvantile::text {
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string FormatShortest(double value) {
  // The longest fixed writing of a double (the smallest subnormal) has well
  // under 400 characters.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refuses a second sign, as in "+-1", and a sign standing alone.
  if (!IsDigits(s)) return std::nullopt;
  // Read the magnitude unsigned so that INT64_MIN is reachable.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The negative side reaches one further: 9223372036854775808 passes here, 9223372036854775809
    // does not.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // Unsigned subtraction wraps without overflow: for "-5" it gives 2^64 - 5, which converts to
    // -5.
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<uint64_t> ParseUint(std::string_view s) {
  if (!IsDigits(s)) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<double> ParseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double value = 0;
  // "1e400" sets ec to a range error; "1.5x" stops with ptr at the x.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace korvantile::text
