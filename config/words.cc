/*
 * Turns a YAML node into a flat list of words: text goes through Split, list items are copied one
 * by one, and a mapping is refused.
 */
#include "config/words.h"

#include <string_view>

#include "config/value_grammar.h"

namespace korvantile::config {
namespace {

constexpr std::string_view kWordsHint = R"(a list of words — [FR, MA] or "FR, MA")";

std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    // At the end of the text this gives size() + 1, which ends the loop.
    start = end + 1;
  }
  return out;
}

}  // namespace

errors::Status Words::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsMapping()) return LineFault(node, kWordsHint);
  if (node.IsScalar()) {
    items = Split(node.value);
    return {};
  }
  std::vector<std::string> out;
  for (const yaml::Node& item : node.items) {
    if (!item.IsScalar()) return LineFault(item, kWordsHint);
    // A null item is an empty word, kept like any other.
    out.push_back(item.IsNull() ? std::string() : item.value);
  }
  // Assigned last, so a list refused halfway leaves the earlier items as they were.
  items = std::move(out);
  return {};
}

}  // namespace korvantile::config
