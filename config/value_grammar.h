// Small pieces shared by the configuration's value grammars: the fault of a
// value type that refuses its YAML node (an error of code kInvalid whose text
// begins "line %d: " with the node's line, so every refusal reads the same
// way), the digit test of the grammars' number forms, and the decoding of a
// value written as one item or a list.
//
// Pure functions: safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/text/number.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

// Whether s is one or more ASCII digits (the grammars' "\d+").
using text::IsDigits;

// Whether s is digits with an optional fraction of at least one digit
// (the grammars' "\d+(?:\.\d+)?": "50", "12.5", not "1." nor ".5").
inline bool IsDecimal(std::string_view s) {
  const size_t point = s.find('.');
  if (point == std::string_view::npos) return IsDigits(s);
  return IsDigits(s.substr(0, point)) && IsDigits(s.substr(point + 1));
}

// "line <node's line>: <msg>".
inline std::unexpected<errors::Error> LineFault(const yaml::Node& node, std::string_view msg) {
  return errors::Fail("line " + std::to_string(node.line) + ": " + std::string(msg),
                      errors::Code::kInvalid);
}

// "line <node's line>: <cause's text>", keeping the cause.
inline std::unexpected<errors::Error> LineFault(const yaml::Node& node, errors::Error cause) {
  return errors::FailWrap(std::move(cause), "line " + std::to_string(node.line));
}

// The items of a value written as one item or as a list of them (a duration
// ladder, a rule's thresholds): a scalar is one item, a list one item per
// entry in written order, each decoded by T's own DecodeYAML. A blank entry
// is refused with blank(), the grammar's fault for the empty text: left at its
// zero value it would be an item the grammar never accepts. The caller has
// already refused a mapping.
template <typename T, typename BlankFault>
errors::Result<std::vector<T>> DecodeOneOrList(const yaml::Node& node, BlankFault blank) {
  std::vector<T> out;
  auto add = [&out](const yaml::Node& item) -> errors::Status {
    T value;
    if (errors::Status st = value.DecodeYAML(item); !st) return st;
    out.push_back(value);
    return {};
  };
  if (node.IsScalar()) {
    if (errors::Status st = add(node); !st) return std::unexpected(st.error());
    return out;
  }
  for (const yaml::Node& item : node.items) {
    if (item.IsNull()) return LineFault(item, blank());
    if (errors::Status st = add(item); !st) return std::unexpected(st.error());
  }
  return out;
}

}  // namespace korvantile::config
