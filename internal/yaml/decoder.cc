/*
 * Collects faults in the order found until a fatal error is set, which then stands alone as the
 * result.
 */
#include "internal/yaml/decoder.h"

#include <utility>

namespace korvantile::yaml {

void Decoder::Fault(int line, std::string_view msg) {
  if (stopped()) return;
  faults.push_back("line " + std::to_string(line) + ": " + std::string(msg));
}

void Decoder::Fatal(errors::Error err) {
  if (!fatal) fatal = std::move(err);
}

std::vector<std::string> Decoder::Messages() const {
  if (fatal) return {fatal->message()};
  return faults;
}

}  // namespace korvantile::yaml
