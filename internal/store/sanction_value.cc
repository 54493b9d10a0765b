#include "internal/store/sanction_value.h"

#include "internal/netaddr/addr.h"
#include "internal/text/quote.h"

namespace korvantile::store {
namespace {

// Length of the ::ffff:0:0/96 part that an IPv4-mapped prefix spends on the
// mapping itself.
constexpr int kMappedBits = 96;
// Bucket sizes: the /24 around an IPv4 address, the /64 around an IPv6 one.
constexpr int kBucketBits4 = 24;
constexpr int kBucketBits6 = 64;

std::unexpected<errors::Error> NotAValue(std::string_view text) {
  return errors::Fail(text::Quote(text) + " is not an address or a range", errors::Code::kInvalid);
}

}  // namespace

errors::Result<netaddr::Prefix> ParseValue(std::string_view text) {
  netaddr::Prefix prefix;
  if (text.find('/') != std::string_view::npos) {
    // A zone belongs to a single address only; "fe80::1%eth0/64" is refused.
    if (text.find('%') != std::string_view::npos) return NotAValue(text);
    auto parsed = netaddr::Prefix::Parse(text);
    if (!parsed) return NotAValue(text);
    prefix = *parsed;
  } else {
    auto addr = netaddr::Addr::Parse(text);
    if (!addr) return NotAValue(text);
    prefix = netaddr::Prefix::Make(*addr, addr->BitLen());
  }
  return Canonical(prefix);
}

errors::Result<netaddr::Prefix> Canonical(const netaddr::Prefix& prefix) {
  if (!prefix.IsValid()) return errors::Fail("invalid value", errors::Code::kInvalid);
  const netaddr::Addr addr = prefix.addr();
  if (!addr.Is4In6()) return prefix.Masked();
  if (prefix.bits() < kMappedBits) {
    return errors::Fail(
        prefix.ToString() + ": a range across the IPv4-mapped space is not enforceable",
        errors::Code::kInvalid);
  }
  return netaddr::Prefix::Make(addr.Unmap(), prefix.bits() - kMappedBits).Masked();
}

std::string BucketOf(const netaddr::Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.IsSingleIP()) return "";
  const int bits = prefix.addr().Is4() ? kBucketBits4 : kBucketBits6;
  return netaddr::Prefix::Make(prefix.addr(), bits).Masked().ToString();
}

bool IsRange(std::string_view value) {
  if (value.ends_with("/128")) return false;
  if (value.ends_with("/32") && value.find(':') == std::string_view::npos) return false;
  return true;
}

}  // namespace korvantile::store
