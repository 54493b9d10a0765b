/*
 * Reads a port scope from YAML and prints it back. DecodeYAML picks DecodeScalar or DecodeList by
 * the kind of node, and both write their target only after the checks pass, so a refused node
 * leaves the scope as it was. A null node changes nothing either, so a fresh scope keeps its empty
 * mode.
 */
#include "config/port_scope.h"

#include <optional>

#include "config/value_grammar.h"
#include "internal/text/number.h"
#include "internal/text/quote.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {
namespace {

constexpr std::string_view kScopeWords = "ports is all, service, or a list of ports ([80, 443])";

errors::Status DecodeScalar(const yaml::Node& node, PortScope* out) {
  const std::string& written = node.value;
  if (written.empty() || written == "all") {
    *out = PortScope{.mode = "all", .list = {}};
    return {};
  }
  if (written == "service") {
    *out = PortScope{.mode = "service", .list = {}};
    return {};
  }
  // IsDigits keeps signs and words away from ParseUint: "-80" and "http" end up as no port.
  std::optional<uint64_t> port = IsDigits(written) ? text::ParseUint(written) : std::nullopt;
  // Must precede the cast to uint16_t below, which would turn 70000 into 4464.
  if (!port || *port < 1 || *port > 65535) {
    return LineFault(node, std::string(kScopeWords) + " — not " + text::Quote(written));
  }
  *out = PortScope{.mode = "list", .list = {static_cast<uint16_t>(*port)}};
  return {};
}

errors::Status DecodeList(const yaml::Node& node, PortScope* out) {
  // A decoder of its own gathers the item faults, so that the first can be wrapped behind the
  // scope's hint. The uint16_t elements make 70000 a fault here.
  yaml::Decoder d;
  std::vector<uint16_t> ports;
  yaml::Decode(node, &ports, d);
  if (d.failed()) {
    std::vector<std::string> why = d.Messages();
    return LineFault(node, std::string(kScopeWords) + ": " + (why.empty() ? "" : why.front()));
  }
  if (ports.empty()) return LineFault(node, "an empty list of ports — write all");
  for (uint16_t p : ports) {
    // Zero fits uint16_t, so the decoder lets it pass.
    if (p == 0) return LineFault(node, "port 0 is not a port");
  }
  *out = PortScope{.mode = "list", .list = std::move(ports)};
  return {};
}

}  // namespace

std::string PortScope::String() const {
  if (mode == "list") {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(list[i]);
    }
    return out + "]";
  }
  if (mode == "service") return "service";
  // An empty mode ends here too, in step with IsAll.
  return "all";
}

errors::Status PortScope::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsScalar()) return DecodeScalar(node, this);
  if (node.IsSequence()) return DecodeList(node, this);
  return LineFault(node, kScopeWords);
}

}  // namespace korvantile::config
