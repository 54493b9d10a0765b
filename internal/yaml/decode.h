// Decode(node, &field, decoder) reads one YAML node into a field of a record,
// strictly: a value of the wrong kind is a fault recorded in the Decoder with
// its line, and decoding goes on.
//
// Contract, for every T:
// - A null node (Node::IsNull) is never handed on: the field keeps the value
//   it has, without a fault; the caller decides what an empty value means.
// - Nothing happens once the Decoder has stopped.
// - A T with a member `errors::Status DecodeYAML(const Node&)` decodes
//   itself; an error it returns is fatal (Decoder::Fatal) and its message is
//   already the full text ("line %d: ...").
// - A T with a member `void DecodeRecord(const Node&, Decoder&)` is a record
//   that records its own faults (usually through a MappingDecoder).
// - std::string: any scalar, as its text (30 gives "30"); a list or a mapping
//   is a fault ("line 4: cannot read a list as text").
// - bool: true, True, TRUE, false, False or FALSE only (no yes/no/on/off).
// - integers: a decimal whole number with an optional sign, or 0x, 0o or 0b
//   digits; no fractions or exponents. Out of its type's range is a fault
//   naming the range; uint16_t is read as a port: "cannot read %q as a port
//   (a whole number from 0 to 65535)".
// - double: a decimal number with optional fraction and exponent, or .inf,
//   -.inf, .nan in any of their three letter cases.
//   Scalars count by their text whatever their quoting, for these too.
// - std::vector<T>: a sequence, each item decoded into a new T (a null item
//   gives T's zero value); anything else is a fault. The field is replaced.
// - std::map<std::string, T>: a mapping with scalar keys; the field is
//   replaced.
// - std::optional<T>: set whenever the node is not null (with what could be
//   read, when T's decoding found faults).
//
// Stateless functions; safe on any thread with its own Decoder.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/yaml/decoder.h"
#include "internal/yaml/mapping_decoder.h"
#include "internal/yaml/node.h"

namespace korvantile::yaml {

// A scalar's text for a record's field: moved out of the tree when the
// decoding may give the tree's texts up (Decoder::take_texts), else copied.
std::string TakeText(const Node& scalar, const Decoder& d);

template <typename T>
concept SelfDecoding = requires(T& v, const Node& n) {
  { v.DecodeYAML(n) } -> std::same_as<errors::Status>;
};

template <typename T>
concept RecordDecoding = requires(T& v, const Node& n, Decoder& d) {
  v.DecodeRecord(n, d);
};

namespace internal {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsTextMap : std::false_type {};
template <typename T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// Each sets *out only on success, and records a fault otherwise.
void DecodeText(const Node& node, std::string* out, Decoder& d);
void DecodeBool(const Node& node, bool* out, Decoder& d);
bool DecodeDouble(const Node& node, double* out, Decoder& d);
// Reads a whole number within [min, max]; `port` names it as a port.
bool DecodeWhole(const Node& node, std::int64_t min, std::int64_t max, bool port, std::int64_t* out,
                 Decoder& d);
// A fault unless the node is of `kind`; `what` names it ("a list").
bool ExpectKind(const Node& node, Kind kind, std::string_view what, Decoder& d);
// True for a scalar key; a fault and false otherwise.
bool KeyText(const Node& key, Decoder& d);

template <typename T>
constexpr std::int64_t MaxOf() {
  if constexpr (std::numeric_limits<T>::max() > static_cast<std::uint64_t>(INT64_MAX)) {
    return INT64_MAX;
  } else {
    return static_cast<std::int64_t>(std::numeric_limits<T>::max());
  }
}

}  // namespace internal

template <typename T>
void Decode(const Node& node, T* out, Decoder& d) {
  if (d.stopped() || node.IsNull()) return;
  if constexpr (SelfDecoding<T>) {
    if (auto st = out->DecodeYAML(node); !st) d.Fatal(std::move(st.error()));
  } else if constexpr (RecordDecoding<T>) {
    out->DecodeRecord(node, d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    internal::DecodeText(node, out, d);
  } else if constexpr (std::is_same_v<T, bool>) {
    internal::DecodeBool(node, out, d);
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t v = 0;
    if (internal::DecodeWhole(node, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                              internal::MaxOf<T>(), std::is_same_v<T, std::uint16_t>, &v, d)) {
      *out = static_cast<T>(v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    if (internal::DecodeDouble(node, &v, d)) *out = static_cast<T>(v);
  } else if constexpr (internal::IsOptional<T>::value) {
    typename T::value_type v{};
    Decode(node, &v, d);
    *out = std::move(v);
  } else if constexpr (internal::IsVector<T>::value) {
    if (!internal::ExpectKind(node, Kind::kSequence, "a list", d)) return;
    T list;
    list.reserve(node.items.size());
    for (const Node& item : node.items) {
      if (d.stopped()) return;
      Decode(item, &list.emplace_back(), d);
    }
    *out = std::move(list);
  } else if constexpr (internal::IsTextMap<T>::value) {
    if (!internal::ExpectKind(node, Kind::kMapping, "a mapping", d)) return;
    T map;
    for (const Entry& e : node.entries) {
      if (d.stopped()) return;
      if (!internal::KeyText(e.key, d)) continue;
      Decode(e.value, &map[e.key.value], d);
    }
    *out = std::move(map);
  } else {
    static_assert(sizeof(T) == 0, "yaml::Decode: no decoding for this type");
  }
}

}  // namespace korvantile::yaml
