/*
 * Collects sentences from a scalar or a sequence and drops blank ones. The new list replaces items
 * only once the whole node was accepted.
 */
#include "config/notes.h"

#include "config/value_grammar.h"
#include "internal/text/strings.h"

namespace korvantile::config {
namespace {

constexpr std::string_view kNotesHint = "expected a sentence, or a list of sentences";

void KeepSentence(const yaml::Node& node, std::vector<std::string>* out) {
  // A null item is an empty text, which holds no sentence.
  if (node.IsNull()) return;
  // Trimming only decides whether to keep the text; what is stored is untrimmed, so " first "
  // keeps its blanks.
  if (!text::TrimSpace(node.value).empty()) out->push_back(node.value);
}

}  // namespace

errors::Status Notes::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsMapping()) return LineFault(node, kNotesHint);
  std::vector<std::string> out;
  if (node.IsScalar()) {
    KeepSentence(node, &out);
  } else {
    for (const yaml::Node& item : node.items) {
      // An empty item gets past this check and is dropped by KeepSentence; a nested collection is
      // reported at its own line.
      if (!item.IsScalar()) return LineFault(item, kNotesHint);
      KeepSentence(item, &out);
    }
  }
  items = std::move(out);
  return {};
}

}  // namespace korvantile::config
