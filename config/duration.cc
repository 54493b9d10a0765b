/*
 * Reads, prints and decodes spans of time. ParseDuration works out whole days and weeks itself and
 * leaves other text to duration::Parse; both YAML decoders go through it, so a written span of
 * zero or less is refused there too. FormatDuration is the way back to text.
 */
#include "config/duration.h"

#include <limits>
#include <optional>

#include "config/value_grammar.h"
#include "internal/duration/duration.h"
#include "internal/text/number.h"
#include "internal/text/quote.h"

namespace korvantile::config {
namespace {

constexpr std::string_view kStandardHint = " (write 30s, 10m, 2h, 30d or 4w)";

// The unit of a text of the form <digits>d or <digits>w, or 0.
int64_t DayOrWeekUnit(std::string_view text) {
  // A lone "d" has no digits, so it goes to the standard parser and gets the message with the
  // hint.
  if (text.size() < 2 || !IsDigits(text.substr(0, text.size() - 1))) return 0;
  switch (text.back()) {
    case 'd':
      return kDay;
    case 'w':
      return kWeek;
    default:
      return 0;
  }
}

}  // namespace

errors::Result<Duration> ParseDuration(std::string_view text) {
  if (int64_t unit = DayOrWeekUnit(text); unit != 0) {
    std::optional<uint64_t> count = text::ParseUint(text.substr(0, text.size() - 1));
    // The bound keeps count * unit inside the int64 range.
    constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();
    // For days the limit is 9223372036854775807 / 86400000000000 = 106751, so 106752d is refused
    // before the product could overflow.
    if (!count || *count < 1 || *count > kInt64Max / static_cast<uint64_t>(unit)) {
      return errors::Fail("invalid duration " + text::Quote(text), errors::Code::kInvalid);
    }
    return Duration{static_cast<int64_t>(*count) * unit};
  }
  errors::Result<int64_t> ns = duration::Parse(text);
  // The standard text can also say 0s or -5m, hence the check on the sign.
  if (!ns || *ns <= 0) {
    return errors::Fail("invalid duration " + text::Quote(text) + std::string(kStandardHint),
                        errors::Code::kInvalid);
  }
  return Duration{*ns};
}

std::string FormatDuration(Duration d) {
  // Zero must leave here, or the next line would print it as 0d.
  if (d.ns <= 0 || d.ns % duration::kSecond != 0) return duration::Format(d.ns);
  if (d.ns % kDay == 0) return std::to_string(d.ns / kDay) + "d";
  std::string out;
  const int64_t hours = d.ns / duration::kHour;
  const int64_t minutes = d.ns % duration::kHour / duration::kMinute;
  const int64_t seconds = d.ns % duration::kMinute / duration::kSecond;
  if (hours != 0) out += std::to_string(hours) + "h";
  if (minutes != 0) out += std::to_string(minutes) + "m";
  if (seconds != 0) out += std::to_string(seconds) + "s";
  return out;
}

errors::Status Duration::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return LineFault(node, R"(a duration is a string like "10m" or "30d")");
  errors::Result<Duration> parsed = ParseDuration(node.value);
  if (!parsed) return LineFault(node, parsed.error());
  *this = *parsed;
  return {};
}

errors::Status Durations::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsMapping()) {
    return LineFault(node,
                     "durations is one duration (24h) or a list (the ladder: [10m, 1h, 24h])");
  }
  // The function passed in supplies the fault for a blank item.
  auto decoded = DecodeOneOrList<Duration>(node, [] { return ParseDuration("").error(); });
  if (!decoded) return std::unexpected(decoded.error());
  // Assigned only once the whole list has decoded, so a bad item leaves the earlier items in
  // place.
  items = std::move(*decoded);
  return {};
}

}  // namespace korvantile::config
