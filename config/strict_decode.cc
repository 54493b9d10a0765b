/*
 * Reads the first YAML document from a reader and checks whether another follows. Both steps
 * advance the same reader, so ReadFirstDocument must run before SecondDocumentFault.
 */
#include "config/strict_decode.h"

namespace korvantile::config {

std::string RewriteYAMLMsg(std::string_view msg) {
  constexpr std::string_view kLead = "yaml: ";
  if (msg.starts_with(kLead)) msg.remove_prefix(kLead.size());
  return std::string(msg);
}

Decoded ReadFirstDocument(yaml::Reader& reader) {
  Decoded out;
  auto first = reader.Next();
  if (!first) {
    out.faults.push_back(RewriteYAMLMsg(first.error().message()));
    return out;
  }
  if (!first->has_value()) return out;
  out.root = std::move(**first);
  if (!out.root->IsNull()) out.line = out.root->line;
  return out;
}

std::optional<std::string> SecondDocumentFault(yaml::Reader& reader) {
  auto second = reader.Next();
  // Stays 0 when reading on fails, which is reported as a second document too.
  int line = 0;
  if (second) {
    if (!second->has_value()) return std::nullopt;
    line = reader.document_line();
  }
  return "line " + std::to_string(line) +
         ": one entity per file — a second YAML document is not allowed";
}

}  // namespace korvantile::config
