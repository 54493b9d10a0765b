/*
 * Turns a rule's count setting into a KeyFunc, which maps address text to a masked prefix and that
 * prefix to text and back. Masking gives the addresses of one network equal prefixes, so they
 * share one group.
 */
#include "internal/eval/offender_key.h"

#include <charconv>

#include "internal/text/quote.h"

namespace korvantile::eval {
namespace {

constexpr std::string_view kRangePrefix = "range:/";
// An IPv6 address counts by the network an operator's host usually gets.
constexpr int kIPv6HostBits = 64;

}  // namespace

std::optional<netaddr::Addr> ParseAddr(std::string_view value, bool usable) {
  if (value.empty()) return std::nullopt;
  auto addr = netaddr::Addr::Parse(value);
  if (!addr) return std::nullopt;
  netaddr::Addr a = addr->Unmap();
  if (usable && (a.IsLoopback() || a.IsUnspecified())) return std::nullopt;
  return a;
}

errors::Result<KeyFunc> MakeKeyFunc(std::string_view count) {
  if (count == "ip") return KeyFunc{true, 0};
  if (count.starts_with(kRangePrefix)) {
    std::string_view rest = count.substr(kRangePrefix.size());
    int bits = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), bits);
    if (ec != std::errc() || p == rest.data()) {
      return errors::Fail("invalid group_by " + text::Quote(count), errors::Code::kInvalid);
    }
    // The upper bound waits for Of, as the address family is unknown here: 40 becomes 32 for IPv4
    // and stays 40 for IPv6.
    return KeyFunc{false, bits < 0 ? 0 : bits};
  }
  return errors::Fail(
      "group_by " + text::Quote(count) + " is not evaluated yet (supported: ip, range:/N)",
      errors::Code::kInvalid);
}

std::optional<netaddr::Prefix> KeyFunc::Of(std::string_view ip) const {
  auto a = ParseAddr(ip, /*usable=*/true);
  if (!a) return std::nullopt;
  if (by_ip) return netaddr::Prefix::Make(*a, a->Is4() ? 32 : kIPv6HostBits).Masked();
  return netaddr::Prefix::Make(*a, std::min(bits, a->BitLen())).Masked();
}

std::string KeyFunc::Text(const netaddr::Prefix& key) const {
  if (by_ip && key.addr().Is4()) return key.addr().ToString();
  return key.ToString();
}

// Does not check the key against by_ip or bits; Restore does, by writing the result with Text and
// comparing.
std::optional<netaddr::Prefix> KeyFunc::Parse(std::string_view text) const {
  if (text.find('/') == std::string_view::npos) {
    auto a = ParseAddr(text, false);
    if (!a || !a->Is4()) return std::nullopt;
    return netaddr::Prefix::Make(*a, 32);
  }
  auto p = netaddr::Prefix::Parse(text);
  if (!p) return std::nullopt;
  netaddr::Prefix masked = p->Masked();
  // Of unmaps an address before it makes a key, so an IPv4-mapped prefix can match none.
  if (!(masked.addr().Unmap() == masked.addr())) return std::nullopt;
  return masked;
}

}  // namespace korvantile::eval
