/*
 * Turns a YAML scalar or sequence into weighted parser entries. They are gathered in a local list
 * and moved into items only after the last one decoded, so a fault leaves the previous value in
 * place.
 */
#include "config/matches.h"

#include "config/value_grammar.h"

namespace korvantile::config {
namespace {

errors::Status DecodeItem(const yaml::Node& item, MatchEntry* entry) {
  // An empty item names no parser; a null one would otherwise be skipped.
  if (item.IsNull()) return LineFault(item, "a match entry names a parser");
  return entry->DecodeYAML(item);
}

}  // namespace

errors::Status Matches::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsMapping())
    return LineFault(node, "match is a parser name or a list of weighted entries");
  std::vector<MatchEntry> out;
  if (node.IsScalar()) {
    if (node.value.empty()) return LineFault(node, "match names a parser");
    out.push_back(MatchEntry{.parser = node.value, .weight = 1});
  } else {
    for (const yaml::Node& item : node.items) {
      MatchEntry entry;
      if (errors::Status st = DecodeItem(item, &entry); !st) {
        // The outer fault carries the list's line; for a null item the wrapped one still carries
        // the line of the item itself.
        return LineFault(
            node, errors::Wrap(st.error(), "match entries are {parser: <name>, weight: <n>}"));
      }
      out.push_back(std::move(entry));
    }
  }
  // Runs after both branches, so an explicit 0 ends up the same as a plain parser name.
  for (MatchEntry& entry : out) {
    if (entry.weight == 0) entry.weight = 1;
  }
  items = std::move(out);
  return {};
}

}  // namespace korvantile::config
