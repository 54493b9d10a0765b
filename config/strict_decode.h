// Strict decoding of one configuration file into a record or a list of
// records, as the loader does it: only the first YAML document is decoded,
// every key the record lacks and every value of the wrong kind is a fault
// (each message carrying its own line), and a value type's refusal ends the
// file's decoding as its only fault. A file that holds a second document is
// refused: one entity per file. Stateless; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/yaml/decode.h"
#include "internal/yaml/node.h"
#include "internal/yaml/reader.h"

namespace korvantile::config {

struct Decoded {
  int line = 0;  // of the first document's top-level node; 0 when empty or unparsed
  std::vector<std::string> faults;  // messages, each with its line in its text
  std::optional<yaml::Node> root;   // the first document, when it parsed
};

// The reader's message as the loader reports it: without a leading "yaml: ".
std::string RewriteYAMLMsg(std::string_view msg);

// Reads the first document of `content`; the fault of a second document.
Decoded ReadFirstDocument(yaml::Reader& reader);
// The fault when the reader holds a second document, else nullopt.
std::optional<std::string> SecondDocumentFault(yaml::Reader& reader);

// Decodes the first document into *record; a second document is a fault.
template <typename T>
Decoded DecodeStrict(std::string_view content, T* record) {
  yaml::Reader reader(content);
  Decoded out = ReadFirstDocument(reader);
  if (!out.root || !out.faults.empty()) return out;
  yaml::Decoder d;
  yaml::Decode(*out.root, record, d);
  if (d.failed()) {
    for (std::string& m : d.Messages()) out.faults.push_back(RewriteYAMLMsg(m));
    return out;
  }
  if (auto fault = SecondDocumentFault(reader)) out.faults.push_back(std::move(*fault));
  return out;
}

// Decodes the first document as a list of records into *list (replacing
// it) and gives each item its line; further documents are not looked at.
template <typename T>
Decoded DecodeList(std::string_view content, std::vector<T>* list, std::vector<int>* item_lines) {
  yaml::Reader reader(content);
  Decoded out = ReadFirstDocument(reader);
  if (!out.root || !out.faults.empty()) return out;
  yaml::Decoder d;
  std::vector<T> got;
  yaml::Decode(*out.root, &got, d);
  if (d.failed()) {
    for (std::string& m : d.Messages()) out.faults.push_back(RewriteYAMLMsg(m));
    return out;
  }
  item_lines->clear();
  if (out.root->IsSequence()) {
    for (const yaml::Node& item : out.root->items) item_lines->push_back(item.line);
  }
  item_lines->resize(got.size(), 0);
  *list = std::move(got);
  return out;
}

// Whether a record of type T has a field for `key`: a mapping of that key
// alone, with an empty value, decodes without a fault.
template <typename T>
bool RecordKnowsKey(std::string_view key) {
  yaml::Node map;
  map.kind = yaml::Kind::kMapping;
  yaml::Entry e;
  e.key.value = std::string(key);
  e.key.style = yaml::Style::kDoubleQuoted;  // a key, never null
  map.entries.push_back(std::move(e));
  T probe;
  yaml::Decoder d;
  yaml::Decode(map, &probe, d);
  return !d.failed();
}

}  // namespace korvantile::config
