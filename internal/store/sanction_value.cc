#include "internal/store/sanction_value.h"

#include <fmt/format.h>

#include <array>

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

// The span of texts that begin with `head` followed by `delim`: a text
// begins so exactly when it lies from head + delim up to head + the next
// character after delim.
TextSpan Beginning(const std::string& head, char delim) {
  return {head + delim, head + static_cast<char>(delim + 1)};
}

std::vector<TextSpan> SpansWithin4(const netaddr::Prefix& range) {
  const std::array<uint8_t, 16> b = range.addr().As16();
  const int bits = range.bits();
  const int whole = bits / 8;
  std::string head;
  for (int i = 0; i < whole; ++i) head += (i == 0 ? "" : ".") + std::to_string(b[12 + i]);
  if (bits % 8 == 0 && whole > 0) {
    // The texts of the whole octets and the dot that follows them.
    return {{head + ".", head + "/"}};
  }
  // The octet the range ends in (the first of a /0): every value it may
  // take, followed by the dot, or by the slash after the last octet.
  const int free = 8 - bits % 8;
  const int low = b[12 + whole] & (0xff << free) & 0xff;
  const char delim = whole == 3 ? '/' : '.';
  std::vector<TextSpan> spans;
  for (int v = low; v < low + (1 << free); ++v) {
    spans.push_back(Beginning(head + (whole == 0 ? "" : ".") + std::to_string(v), delim));
  }
  return spans;
}

std::optional<std::vector<TextSpan>> SpansWithin6(const netaddr::Prefix& range) {
  const std::array<uint8_t, 16> b = range.addr().As16();
  const int groups = range.bits() / 16;
  if (groups == 0) return std::nullopt;
  std::string head;
  for (int i = 0; i < groups; ++i) {
    const int group = b[2 * i] << 8 | b[2 * i + 1];
    if (group == 0) return std::nullopt;
    head += (i == 0 ? "" : ":") + fmt::format("{:x}", group);
  }
  return std::vector<TextSpan>{Beginning(head, ':')};
}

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

std::optional<std::vector<TextSpan>> TextSpansWithin(const netaddr::Prefix& range) {
  if (!range.IsValid() || range.IsSingleIP()) return std::vector<TextSpan>{};
  return range.addr().Is4() ? SpansWithin4(range) : SpansWithin6(range);
}

}  // namespace korvantile::store
