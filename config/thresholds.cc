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
  std::vector<Threshold> out;
  if (node.IsScalar()) {
    Threshold t;
    if (errors::Status st = t.DecodeYAML(node); !st) return st;
    out.push_back(t);
  } else {
    if (node.items.empty()) return LineFault(node, "an empty list of thresholds");
    for (const yaml::Node& item : node.items) {
      // A blank item is the empty text, refused like any other: left as
      // 0/0s it would be a threshold the grammar never accepts.
      if (item.IsNull()) return LineFault(item, ParseThreshold("").error());
      Threshold t;
      if (errors::Status st = t.DecodeYAML(item); !st) return st;
      out.push_back(t);
    }
  }
  any = std::move(out);
  return {};
}

}  // namespace korvantile::config
