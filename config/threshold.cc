/*
 * Reads text such as "5/10m" into points and a window, and prints it back in one canonical form.
 * ParseThreshold judges the count before the window, so the first bad half names the fault.
 * DecodeYAML passes a scalar's text to it and assigns the struct only on success, so a refused
 * value leaves the old one standing.
 */
#include "config/threshold.h"

#include <optional>

#include "config/value_grammar.h"
#include "internal/text/number.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"

namespace korvantile::config {

errors::Result<Threshold> ParseThreshold(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return errors::Fail("invalid threshold " + text::Quote(text) +
                            " (write e.g. 5/10m: five points within ten minutes)",
                        errors::Code::kInvalid);
  }
  // A count too large for int64_t gives no value here and gets the same message as "x" or "0".
  std::optional<int64_t> points = text::ParseInt(text::TrimSpace(text.substr(0, slash)));
  if (!points || *points < 1) {
    return errors::Fail("invalid threshold " + text::Quote(text) +
                            ": the count before the slash is a whole number of at least 1",
                        errors::Code::kInvalid);
  }
  errors::Result<Duration> window = ParseDuration(text::TrimSpace(text.substr(slash + 1)));
  if (!window) return errors::FailWrap(window.error(), "invalid threshold " + text::Quote(text));
  return Threshold{.points = *points, .window = *window};
}

std::string Threshold::String() const {
  return std::to_string(points) + "/" + FormatDuration(window);
}

errors::Status Threshold::DecodeYAML(const yaml::Node& node) {
  // Null changes nothing and is no fault, so a list of thresholds has to refuse blank items
  // itself.
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return LineFault(node, R"(a threshold is written "5/10m")");
  errors::Result<Threshold> parsed = ParseThreshold(node.value);
  if (!parsed) return LineFault(node, parsed.error());
  *this = *parsed;
  return {};
}

}  // namespace korvantile::config
