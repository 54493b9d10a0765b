// Small pieces shared by the configuration's value grammars: the fault of a
// value type that refuses its YAML node (an error of code kInvalid whose text
// begins "line %d: " with the node's line, so every refusal reads the same
// way) and the digit test of the grammars' number forms.
//
// Pure functions: safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

}  // namespace korvantile::config
