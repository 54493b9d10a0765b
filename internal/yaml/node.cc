/*
 * Tells null nodes from text, looks up mapping values and words nodes for messages.
 */
#include "internal/yaml/node.h"

#include "internal/text/quote.h"

namespace korvantile::yaml {

bool Node::IsNull() const {
  // The tag decides alone, so "!!null x" is null despite its text.
  if (tag == "!!null") return true;
  // With another tag, such as "!!str", even an empty scalar is not null.
  if (kind != Kind::kScalar || style != Style::kPlain || !tag.empty()) return false;
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

const Node* Node::Find(std::string_view key) const {
  for (const Entry& e : entries) {
    if (e.key.kind == Kind::kScalar && e.key.value == key) return &e.value;
  }
  return nullptr;
}

std::string Node::Describe() const {
  switch (kind) {
    case Kind::kSequence:
      return "a list";
    case Kind::kMapping:
      return "a mapping";
    case Kind::kScalar:
      break;
  }
  return text::Quote(value);
}

}  // namespace korvantile::yaml
