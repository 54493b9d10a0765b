/*
 * Keeps a table of keys and handlers, filled by Field before Run walks the mapping and passes each
 * value to the handler of its key.
 */
#include "internal/yaml/mapping_decoder.h"

#include <utility>

#include "internal/text/quote.h"

namespace korvantile::yaml {

MappingDecoder& MappingDecoder::Field(std::string_view key, Handler handle) {
  fields_.push_back(Binding{std::string(key), std::move(handle)});
  return *this;
}

MappingDecoder& MappingDecoder::AllowUnknown() {
  allow_unknown_ = true;
  return *this;
}

const MappingDecoder::Binding* MappingDecoder::Lookup(std::string_view key) const {
  // If a key was bound twice, the first binding is used.
  for (const Binding& b : fields_) {
    if (b.key == key) return &b;
  }
  return nullptr;
}

bool MappingDecoder::Run() {
  if (d_.stopped() || node_.IsNull()) return false;
  if (!node_.IsMapping()) {
    d_.Fault(node_.line, "cannot read " + node_.Describe() + " as a mapping");
    return false;
  }
  for (const Entry& e : node_.entries) {
    // Checked before each entry, because the handler of the one before may have set a fatal error.
    if (d_.stopped()) break;
    if (!e.key.IsScalar()) {
      d_.Fault(e.key.line, "a mapping key must be text, found " + e.key.Describe());
      continue;
    }
    if (const Binding* b = Lookup(e.key.value)) {
      // Null values are passed on too; a callback must deal with them itself.
      b->handle(e.value);
    } else if (!allow_unknown_) {
      d_.Fault(e.key.line, "unknown key " + text::Quote(e.key.value));
    }
  }
  return true;
}

}  // namespace korvantile::yaml
