/*
 * Parses, prints, masks and compares IP networks. Masking, containment, overlap and the last
 * address share one helper that clears or sets host bits in a 16-byte form, where an IPv4 address
 * takes the last four bytes. Parse and Masked build their results through Make, whose clamp keeps
 * the length within the address's width, as the helper and the printer need.
 */
#include "internal/netaddr/prefix.h"

#include <algorithm>
#include <array>

#include "internal/text/quote.h"

namespace korvantile::netaddr {
namespace {

errors::Error InvalidPrefix(std::string_view text) {
  return errors::Error("invalid prefix " + text::Quote(text), errors::Code::kInvalid);
}

// Decimal digits only, no sign, no leading zero except "0" itself; -1 when
// the text is not such a number or has more digits than any length needs.
int ParseLength(std::string_view s) {
  constexpr size_t kMaxDigits = 3;
  if (s.empty() || s.size() > kMaxDigits || (s.size() > 1 && s[0] == '0')) return -1;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The address with every bit after its first `bits` cleared or, when
// `fill`, set.
Addr WithHostBits(Addr a, int bits, bool fill) {
  std::array<uint8_t, 16> b = a.As16();
  const int offset = a.Is4() ? 96 : 0;
  for (int bit = offset + bits; bit < 128;) {
    const int in_byte = bit % 8;
    const auto mask = static_cast<uint8_t>(0xFFu >> in_byte);
    uint8_t& byte = b[bit / 8];
    byte = fill ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
    bit += 8 - in_byte;
  }
  if (a.Is4()) return Addr::FromV4Bytes({b[12], b[13], b[14], b[15]});
  return Addr::FromV6Bytes(b);
}

}  // namespace

errors::Result<Prefix> Prefix::Parse(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected(InvalidPrefix(text));
  const auto addr = Addr::Parse(text.substr(0, slash));
  const int bits = ParseLength(text.substr(slash + 1));
  if (!addr || bits < 0 || bits > addr->BitLen()) return std::unexpected(InvalidPrefix(text));
  return Make(*addr, bits);
}

Prefix Prefix::Make(Addr addr, int bits) {
  Prefix p;
  p.addr_ = addr;
  p.bits_ = std::clamp(bits, 0, addr.BitLen());
  return p;
}

// Validity is tested first because the invalid value has length 0 and an address width of 0, which
// would otherwise compare equal.
bool Prefix::IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  return Make(WithHostBits(addr_, bits_, false), bits_);
}

bool Prefix::Contains(Addr a) const {
  if (!IsValid() || !a.IsValid() || a.Is4() != addr_.Is4()) return false;
  return WithHostBits(a, bits_, false) == WithHostBits(addr_, bits_, false);
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid() || addr_.Is4() != other.addr_.Is4()) return false;
  const int common = std::min(bits_, other.bits_);
  return WithHostBits(addr_, common, false) == WithHostBits(other.addr_, common, false);
}

Addr Prefix::Last() const {
  if (!IsValid()) return Addr();
  return WithHostBits(addr_, bits_, true);
}

std::string Prefix::ToString() const {
  if (!IsValid()) return "invalid Prefix";
  std::string out = addr_.ToString();
  out += '/';
  const unsigned bits = static_cast<unsigned>(bits_);  // 0..128
  if (bits >= 100) out += static_cast<char>('0' + bits / 100);
  if (bits >= 10) out += static_cast<char>('0' + bits / 10 % 10);
  out += static_cast<char>('0' + bits % 10);
  return out;
}

std::strong_ordering operator<=>(const Prefix& a, const Prefix& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.bits_ <=> b.bits_;
}

}  // namespace korvantile::netaddr

std::size_t std::hash<korvantile::netaddr::Prefix>::operator()(
    const korvantile::netaddr::Prefix& p) const noexcept {
  const std::size_t h = std::hash<korvantile::netaddr::Addr>()(p.addr());
  // Mixes in the length so that networks with the same address but different lengths normally hash
  // apart.
  return h ^ (static_cast<std::size_t>(p.bits()) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}
