/*
 * Parses a memory size from text, prints it and resolves it to bytes. ParseSize picks the form by
 * the text's ending and passes the number to ParseShare or ParseBytes, which check its range and
 * fill one field, leaving the other 0. Resolve and String tell the two forms apart by which field
 * is above 0.
 */
#include "config/size.h"

#include <array>
#include <limits>
#include <optional>

#include "config/value_grammar.h"
#include "internal/text/number.h"
#include "internal/text/quote.h"

namespace korvantile::config {
namespace {

struct ByteUnit {
  std::string_view suffix;
  int64_t factor;
};

// Two-letter units first, so that "KB" is not read as a count ending in "K".
constexpr std::array<ByteUnit, 5> kByteUnits{{
    {"KB", int64_t{1} << 10},
    {"MB", int64_t{1} << 20},
    {"GB", int64_t{1} << 30},
    {"TB", int64_t{1} << 40},
    {"B", 1},
}};

errors::Result<Size> ParseShare(std::string_view text, std::string_view number) {
  std::optional<double> share = text::ParseDouble(number);
  // A number too long to read counts as out of range.
  if (!share || !(*share > 0) || *share > 100) {
    return errors::Fail("invalid share " + text::Quote(text) +
                            R"( (write a percentage between 0 and 100, e.g. "50%"))",
                        errors::Code::kInvalid);
  }
  return Size{.bytes = 0, .percent = *share};
}

errors::Result<Size> ParseBytes(std::string_view text, std::string_view digits, int64_t factor) {
  std::optional<uint64_t> count = text::ParseUint(digits);
  constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();
  // The upper bound keeps the casts below from turning a count such as 9223372036854775808
  // negative.
  if (!count || *count < 1 || *count > kInt64Max) {
    return errors::Fail("invalid size " + text::Quote(text), errors::Code::kInvalid);
  }
  // Dividing the limit avoids an overflowing product. For TB it is 2^62 / 2^40 = 4194304, so
  // 4194305TB is refused.
  if (static_cast<int64_t>(*count) > kMaxSizeBytes / factor) {
    return errors::Fail("size " + text::Quote(text) + " is out of range", errors::Code::kInvalid);
  }
  return Size{.bytes = static_cast<int64_t>(*count) * factor, .percent = 0};
}

}  // namespace

errors::Result<Size> ParseSize(std::string_view text) {
  if (text.ends_with('%') && IsDecimal(text.substr(0, text.size() - 1))) {
    return ParseShare(text, text.substr(0, text.size() - 1));
  }
  for (const ByteUnit& unit : kByteUnits) {
    if (!text.ends_with(unit.suffix)) continue;
    std::string_view digits = text.substr(0, text.size() - unit.suffix.size());
    if (IsDigits(digits)) return ParseBytes(text, digits, unit.factor);
    // The first matching suffix decides: 1.5GB stops at "GB" and gets the general message.
    break;
  }
  return errors::Fail(
      "invalid size " + text::Quote(text) + R"( (write 512KB, 64MB, 2GB, or a share like "50%"))",
      errors::Code::kInvalid);
}

int64_t Size::Resolve(int64_t total) const {
  if (bytes > 0) return bytes;
  // The negated comparison also turns a NaN share into 0; percent <= 0 would let it through.
  if (!(percent > 0) || total <= 0) return 0;
  const double share = static_cast<double>(total) * percent / 100;
  // 2^63 itself does not fit; anything at or above it (or infinite) saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // Even 100% of the largest int64_t lands here, because that total becomes 2^63 as a double.
  if (!(share < kLimit)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(share);
}

std::string Size::String() const {
  if (percent > 0) return text::FormatShortest(percent) + "%";
  return std::to_string(bytes) + "B";
}

errors::Status Size::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return LineFault(node, R"(a size is a string like "64MB" or "50%")");
  errors::Result<Size> parsed = ParseSize(node.value);
  if (!parsed) return LineFault(node, parsed.error());
  *this = *parsed;
  return {};
}

}  // namespace korvantile::config
