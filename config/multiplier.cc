/*
 * Reads factors such as "1.5x" and applies them to point counts. DecodeYAML checks the spelling,
 * then the number, and assigns value only after both pass; Scale works in double and clamps before
 * it converts back.
 */
#include "config/multiplier.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "config/value_grammar.h"
#include "internal/text/number.h"
#include "internal/text/quote.h"

namespace korvantile::config {
int64_t Multiplier::Scale(int64_t points) const {
  // Rounds towards plus infinity: 5 points at 1.5 give 7.5, hence 8, while -5 points give -7.5,
  // hence -7.
  const double scaled = std::ceil(static_cast<double>(points) * value);
  // Doubles at or beyond +-2^63 do not convert; NaN (from a zero times an
  // infinite factor) counts as no points.
  constexpr double kLimit = 9223372036854775808.0;
  if (std::isnan(scaled)) return 0;
  if (scaled >= kLimit) return std::numeric_limits<int64_t>::max();
  // -2^63 is itself an int64_t, so it may convert; +2^63 is already one past the maximum.
  if (scaled < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

errors::Status Multiplier::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return LineFault(node, R"(a multiplier is a string like "3x")");
  std::string_view written = node.value;
  // ends_with runs first, so size() - 1 cannot wrap on an empty text.
  if (!written.ends_with('x') || !IsDecimal(written.substr(0, written.size() - 1))) {
    return LineFault(node,
                     "invalid multiplier " + text::Quote(written) + R"( (write "3x" or "0.5x"))");
  }
  std::optional<double> factor = text::ParseDouble(written.substr(0, written.size() - 1));
  // The spelling check lets "0x" through, as well as digits too many for a double.
  if (!factor || !std::isfinite(*factor) || !(*factor > 0)) {
    return LineFault(node, "invalid multiplier " + text::Quote(written));
  }
  value = *factor;
  return {};
}

}  // namespace korvantile::config
