/*
 * Reads a daily allowance from a YAML node and prints it back. Decoding sets both fields at once,
 * so a later "auto" clears an earlier count.
 */
#include "config/report_limit.h"

#include <optional>

#include "config/value_grammar.h"
#include "internal/text/number.h"
#include "internal/text/strings.h"

namespace korvantile::config {

std::string ReportLimit::String() const { return is_auto ? "auto" : std::to_string(n); }

errors::Status ReportLimit::DecodeYAML(const yaml::Node& node) {
  // A null node changes nothing, so "v:" keeps the value the field already had.
  if (node.IsNull()) return {};
  const auto refuse = [&] {
    return LineFault(node, R"(daily_limit must be a whole number of reports a day, or "auto")");
  };
  if (!node.IsScalar()) return refuse();
  // Lowercased so that "AUTO" matches.
  const std::string word = text::ToLowerASCII(node.value);
  if (word == "auto" || word == "max") {
    *this = ReportLimit{.n = 0, .is_auto = true};
    return {};
  }
  std::optional<int64_t> count = text::ParseInt(node.value);
  if (!count || *count < 0) return refuse();
  *this = ReportLimit{.n = *count, .is_auto = false};
  return {};
}

}  // namespace korvantile::config
