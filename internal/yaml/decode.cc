/*
 * Turns scalar nodes into text, booleans and numbers for the Decode template, and holds the kind
 * checks it makes on lists, mappings and keys. Each reader refuses a node that is no scalar, then
 * parses the node's text. A refusal becomes one fault at the node's line in the shared Decoder and
 * leaves the output as it was, so the caller can go on with the next value. Null nodes are
 * filtered out by Decode before they get here.
 */
#include "internal/yaml/decode.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "internal/text/number.h"
#include "internal/text/quote.h"

namespace korvantile::yaml::internal {
namespace {

void WrongKind(const Node& node, std::string_view as, Decoder& d) {
  d.Fault(node.line, "cannot read " + node.Describe() + " as " + std::string(as));
}

// A whole number: an optional sign, then decimal digits or 0x, 0o or 0b and
// digits of that base. nullopt when it is none or does not fit 64 bits.
std::optional<std::int64_t> ParseWhole(std::string_view s) {
  // The sign comes off before the base prefix is looked for, so "-0x10" is read as a minus, base
  // 16 and the digits "10", giving -16.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are needed, so a bare "0x" stays in base 10, where parsing stops at
  // the "x" and the text is refused. A leading zero alone changes nothing: "007" is 7.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // The digits must reach the end of the text: "1.5" stops at the point and is refused. A second
  // sign fails too, as an unsigned parse takes none.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMaxMagnitude = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative && magnitude > kMaxMagnitude) return std::nullopt;
  if (negative && magnitude > kMaxMagnitude + 1) return std::nullopt;
  // The magnitude of INT64_MIN is one more than INT64_MAX, so it has no positive int64_t to negate
  // and is returned directly.
  if (negative)
    return magnitude == kMaxMagnitude + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> ParseNumber(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? -INFINITY : INFINITY;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;  // YAML gives NaN no sign
  // from_chars also takes "inf" and "nan", which YAML does not.
  if (body.empty() || !(body[0] == '.' || (body[0] >= '0' && body[0] <= '9'))) return std::nullopt;
  // Parsed without its sign, which is put back below: "-2" is read as 2 and returned as -2.
  auto v = text::ParseDouble(body);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

}  // namespace

bool ExpectKind(const Node& node, Kind kind, std::string_view what, Decoder& d) {
  if (node.kind == kind) return true;
  WrongKind(node, what, d);
  return false;
}

bool KeyText(const Node& key, Decoder& d) {
  if (key.IsScalar()) return true;
  d.Fault(key.line, "a mapping key must be text, found " + key.Describe());
  return false;
}

void DecodeText(const Node& node, std::string* out, Decoder& d) {
  if (!node.IsScalar()) {
    WrongKind(node, "text", d);
    return;
  }
  *out = node.value;
}

void DecodeBool(const Node& node, bool* out, Decoder& d) {
  if (!node.IsScalar()) {
    WrongKind(node, "a boolean", d);
    return;
  }
  const std::string& v = node.value;
  if (v == "true" || v == "True" || v == "TRUE") {
    *out = true;
  } else if (v == "false" || v == "False" || v == "FALSE") {
    *out = false;
  } else {
    d.Fault(node.line, "cannot read " + text::Quote(v) + " as a boolean (true or false)");
  }
}

bool DecodeDouble(const Node& node, double* out, Decoder& d) {
  if (!node.IsScalar()) {
    WrongKind(node, "a number", d);
    return false;
  }
  auto v = ParseNumber(node.value);
  if (!v) {
    d.Fault(node.line, "cannot read " + text::Quote(node.value) + " as a number");
    return false;
  }
  *out = *v;
  return true;
}

bool DecodeWhole(const Node& node, std::int64_t min, std::int64_t max, bool port, std::int64_t* out,
                 Decoder& d) {
  // `port` changes only this wording; min and max still decide what is accepted.
  std::string what =
      port ? "a port (a whole number from 0 to 65535)"
           : "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  if (!node.IsScalar()) {
    WrongKind(node, what, d);
    return false;
  }
  if (auto v = ParseWhole(node.value); v && *v >= min && *v <= max) {
    *out = *v;
    return true;
  }
  d.Fault(node.line, "cannot read " + text::Quote(node.value) + " as " + what);
  return false;
}

}  // namespace korvantile::yaml::internal

namespace korvantile::yaml {

// After a move the node's text is unspecified, so a scalar can be taken only once.
std::string TakeText(const Node& scalar, const Decoder& d) {
  // The tree is the decoding's own (see Decoder::take_texts), not a const
  // object: its text may be moved.
  if (d.take_texts) return std::move(const_cast<Node&>(scalar).value);
  return scalar.value;
}

}  // namespace korvantile::yaml
