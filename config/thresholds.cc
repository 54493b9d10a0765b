/*
 * Decodes one threshold or a list of them into `any`, refusing a mapping and an empty list before
 * the items are read, and replacing `any` only once the whole value has decoded.
 */
#include "config/thresholds.h"

#include "config/value_grammar.h"

namespace korvantile::config {

errors::Status Thresholds::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsMapping()) {
    return LineFault(node,
                     "threshold is written \"5/10m\", or a list — a set per level is no more: the "
                     "machine's level scales the numbers (instant, strict, standard, lenient)");
  }
  if (node.IsSequence() && node.items.empty())
    return LineFault(node, "an empty list of thresholds");
  // The callback supplies the fault for a blank item, which Threshold::DecodeYAML would accept as
  // null.
  auto decoded = DecodeOneOrList<Threshold>(node, [] { return ParseThreshold("").error(); });
  if (!decoded) return std::unexpected(decoded.error());
  any = std::move(*decoded);
  return {};
}

}  // namespace korvantile::config
