/*
 * Sorts a text into country, ASN or address range and stores it in a normal form. ParseOrigin
 * tries the forms in turn and the first match wins; DecodeYAML puts the line before its error and
 * assigns the origin only on success.
 */
#include "config/origin.h"

#include "config/value_grammar.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/text/quote.h"

namespace korvantile::config {
namespace {

bool IsCountryCode(std::string_view text) {
  return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

bool IsAsn(std::string_view text) {
  // The length test comes first so that text[0] and text[1] exist; it also turns away a bare "as"
  // without digits.
  return text.size() > 2 && (text[0] == 'A' || text[0] == 'a') &&
         (text[1] == 'S' || text[1] == 's') && IsDigits(text.substr(2));
}

}  // namespace

std::string_view OriginKindName(OriginKind kind) {
  switch (kind) {
    case OriginKind::kCountry:
      return "country";
    case OriginKind::kAsn:
      return "asn";
    case OriginKind::kRange:
      return "range";
    case OriginKind::kNone:
      break;
  }
  return "";
}

errors::Result<Origin> ParseOrigin(std::string_view text) {
  if (IsCountryCode(text)) return Origin{OriginKind::kCountry, std::string(text)};
  // Only the letters are normalised: "as13335" becomes "AS13335", but leading zeros stay, so
  // "AS0042" and "AS42" compare unequal.
  if (IsAsn(text)) return Origin{OriginKind::kAsn, "AS" + std::string(text.substr(2))};
  if (auto prefix = netaddr::Prefix::Parse(text)) {
    return Origin{OriginKind::kRange, prefix->Masked().ToString()};
  }
  if (auto addr = netaddr::Addr::Parse(text)) {
    return Origin{OriginKind::kRange, addr->ToString() + "/" + std::to_string(addr->BitLen())};
  }
  return errors::Fail(
      "invalid origin " + text::Quote(text) +
          R"( (write a country code "FR", an ASN "AS3215", or a range "198.51.100.0/24"))",
      errors::Code::kInvalid);
}

errors::Status Origin::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsScalar())
    return LineFault(node, "an origin is a string: a country code, an ASN or a range");
  errors::Result<Origin> parsed = ParseOrigin(node.value);
  if (!parsed) return LineFault(node, parsed.error());
  *this = *parsed;
  return {};
}

}  // namespace korvantile::config
