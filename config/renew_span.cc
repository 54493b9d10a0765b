/*
 * Reads a renewal interval and resolves it to a duration. Span looks at never first, then at
 * every, where 0 counts as unwritten and gives the default.
 */
#include "config/renew_span.h"

namespace korvantile::config {

Duration RenewSpan::Span() const {
  if (never) return Duration{0};
  if (every.ns != 0) return every;
  return Duration{kDefaultRenewal};
}

errors::Status RenewSpan::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsScalar() && (node.value == "never" || node.value == "off")) {
    *this = RenewSpan{.never = true, .every = {}};
    return {};
  }
  // Decoding into a local keeps the earlier span when the text is refused.
  Duration d;
  if (errors::Status st = d.DecodeYAML(node); !st) return st;
  *this = RenewSpan{.never = false, .every = d};
  return {};
}

}  // namespace korvantile::config
