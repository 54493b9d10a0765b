/*
 * Converts a port list to its comma-joined text and back, so that what FormatPorts writes
 * ParsePorts reads as the same list, in the same order and with repeats kept.
 */
#include "internal/store/ports.h"

#include <charconv>

#include "internal/text/number.h"
#include "internal/text/quote.h"

namespace korvantile::store {
std::string FormatPorts(const std::vector<uint16_t>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ports[i]);
  }
  return out;
}

errors::Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> ports;
  if (text.empty()) return ports;
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string_view piece =
        text.substr(pos, comma == std::string_view::npos ? text.size() - pos : comma - pos);
    uint32_t port = 0;
    // The digit check comes first because from_chars succeeds on a leading number and would take
    // "80x" as 80. Parsing into 32 bits lets 65536 reach the range test; 4294967296 fails in
    // from_chars itself.
    if (!text::IsDigits(piece) ||
        std::from_chars(piece.data(), piece.data() + piece.size(), port).ec != std::errc() ||
        port > 65535) {
      return errors::Fail("invalid ports " + text::Quote(text), errors::Code::kInvalid);
    }
    ports.push_back(static_cast<uint16_t>(port));
    if (comma == std::string_view::npos) return ports;
    // After a trailing comma, as in "80,", this is text.size(): the next piece is empty and is
    // refused.
    pos = comma + 1;
  }
}

}  // namespace korvantile::store
