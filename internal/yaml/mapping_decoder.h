// MappingDecoder decodes one record from a mapping node: each key the record
// knows goes to its field, each key it lacks is a fault.
//
//   yaml::MappingDecoder m(node, d);
//   m.Field("name", &rec.name).Field("ports", &rec.ports)
//    .Field("match", [&](const yaml::Node& v) { ... });
//   m.Run();
//
// Contract:
// - Run() walks the entries in document order. A known key's value is handed
//   to its field (Decode() for a pointer, the callback otherwise); a key no
//   field names gives "line %d: unknown key %q" at the key's line, unless
//   AllowUnknown() was called; a key that is not a scalar gives "line %d: a
//   mapping key must be text, found <a list|a mapping>".
// - A null node decodes to nothing, without a fault. Any other node that is
//   no mapping gives "line %d: cannot read <what> as a mapping".
// - Once the Decoder has stopped (a fatal refusal) nothing more is decoded.
// - Run() returns whether the node was a mapping.
//
// The fields must outlive Run(). One thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/yaml/decoder.h"
#include "internal/yaml/node.h"

namespace korvantile::yaml {

// Defined in decode.h, which every user of this header includes.
template <typename T>
void Decode(const Node& node, T* out, Decoder& d);

class MappingDecoder {
 public:
  using Handler = std::function<void(const Node& value)>;

  MappingDecoder(const Node& node, Decoder& d) : node_(node), d_(d) {}

  template <typename T>
  MappingDecoder& Field(std::string_view key, T* out) {
    return Field(key, Handler([out, &d = d_](const Node& value) { Decode(value, out, d); }));
  }
  MappingDecoder& Field(std::string_view key, Handler handle);

  // Keys the record lacks are passed over instead of refused (for files that
  // another version of the program may have written).
  MappingDecoder& AllowUnknown();

  bool Run();

 private:
  struct Binding {
    std::string key;
    Handler handle;
  };

  const Binding* Lookup(std::string_view key) const;

  const Node& node_;
  Decoder& d_;
  std::vector<Binding> fields_;
  bool allow_unknown_ = false;
};

}  // namespace korvantile::yaml
