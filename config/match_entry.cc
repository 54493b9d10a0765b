/*
 * Turns one YAML node into a MatchEntry according to its shape: null leaves the entry as it was, a
 * scalar names a parser with weight 1, and a mapping is decoded key by key.
 */
#include "config/match_entry.h"

#include "config/value_grammar.h"
#include "internal/text/strings.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

errors::Status MatchEntry::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsScalar()) {
    if (node.value.empty()) return LineFault(node, "a match entry names a parser");
    *this = MatchEntry{.parser = node.value, .weight = 1};
    return {};
  }
  if (!node.IsMapping()) return LineFault(node, "a match entry is a parser name or a mapping");
  // Decoding fills a local entry that replaces *this only when no fault was recorded, so a failed
  // mapping changes nothing and an absent key takes its default.
  MatchEntry entry;
  yaml::Decoder d;
  yaml::MappingDecoder(node, d)
      .Field("parser", &entry.parser)
      .Field("weight", &entry.weight)
      .Field("weight_field", &entry.weight_field)
      .Field("regex", &entry.pattern)
      .Field("prefilter", &entry.prefilter)
      .Field("prefilter_any", &entry.prefilter_any)
      .AllowUnknown()
      .Run();
  // The faults already begin with their own lines.
  if (d.failed()) return errors::Fail(text::Join(d.Messages(), "; "), errors::Code::kInvalid);
  *this = std::move(entry);
  return {};
}

}  // namespace korvantile::config
