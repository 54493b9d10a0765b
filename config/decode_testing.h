// Test helper: decodes one key of a small YAML document the way the loader
// does (yaml::Decode, so a null value is never handed to the type) and gives
// the value with the fault text, empty when it decoded.
#pragma once

#include <string>
#include <string_view>

#include "internal/text/strings.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/reader.h"

namespace korvantile::config::testing {

template <typename T>
struct Decoded {
  T value{};
  std::string fault;  // the decoder's fatal or collected faults; empty when none
};

// Decodes the value of `key` in `doc` into a T that starts as `start`.
template <typename T>
Decoded<T> DecodeKey(std::string_view doc, std::string_view key = "v", T start = T{}) {
  Decoded<T> out{std::move(start), {}};
  auto root = yaml::ParseFirst(doc);
  if (!root) {
    out.fault = "parse: " + root.error().message();
    return out;
  }
  const yaml::Node* node = root->has_value() ? (*root)->Find(key) : nullptr;
  if (node == nullptr) {
    out.fault = "test document has no key " + std::string(key);
    return out;
  }
  yaml::Decoder d;
  yaml::Decode(*node, &out.value, d);
  out.fault = text::Join(d.Messages(), "\n");
  return out;
}

}  // namespace korvantile::config::testing
