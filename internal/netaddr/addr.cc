/*
 * Turns address text into a family tag and sixteen bytes, and back into canonical text. Parsing
 * chooses IPv4 or IPv6 by the presence of a colon, fills the bytes through strict parsers and
 * reports a failure with the full input quoted. IPv4 sits in the last four bytes with the rest
 * zero, and the family tells it apart from an IPv6 address with the same bytes. Comparison,
 * hashing and formatting all rest on that layout.
 */
#include "internal/netaddr/addr.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "internal/text/quote.h"

namespace korvantile::netaddr {
namespace {

// Bytes 10 and 11 of an IPv4-mapped IPv6 address; bytes 0..9 are zero.
constexpr uint8_t kMappedMarker = 0xff;
// Also the offset of the IPv4 bytes in an Addr. For an IPv4 address the bytes before it must stay
// zero, since equality, order and hash read all sixteen.
constexpr size_t kMappedPrefixBytes = 12;

errors::Error InvalidAddress(std::string_view text) {
  return errors::Error("invalid address " + text::Quote(text), errors::Code::kInvalid);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal: exactly four parts of 1..3 digits, each 0..255, without
// leading zeros.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    int value = 0;
    // Stops after three digits, so value stays at or below 999. In "1.2.3.1000" the last part
    // reads 100 and the leftover 0 fails the end check below.
    while (pos < s.size() && IsDigit(s[pos]) && pos - start < 3)
      value = value * 10 + (s[pos++] - '0');
    const size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// Every RFC 4291 text form: up to eight groups of 1..4 hex digits, one "::"
// standing for one or more zero groups, and a dotted IPv4 in the last 32 bits.
std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte index where "::" stands, or -1
  size_t i = 0;       // bytes filled
  size_t pos = 0;
  if (s.starts_with("::")) {
    ellipsis = 0;
    pos = 2;
  }
  while (pos < s.size() && i < ip.size()) {
    const size_t start = pos;
    int acc = 0;
    // At most four digits are taken; a fifth, as in "12345::", is then found where a colon must
    // stand and the text is refused.
    for (int d; pos < s.size() && (d = HexValue(s[pos])) >= 0 && pos - start < 4; ++pos)
      acc = acc * 16 + d;
    if (pos == start) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      // The digits just read as hex belong to a dotted tail and are read again from start as
      // decimal. Without "::" the tail must begin at byte 12 exactly; with it, an earlier start is
      // fine because the gap is filled later.
      if ((ellipsis < 0 && i != kMappedPrefixBytes) || i > kMappedPrefixBytes) return std::nullopt;
      const auto v4 = ParseV4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), ip.begin() + i);
      i += 4;
      pos = s.size();
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
    if (pos < s.size() && s[pos] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = static_cast<int>(i);
      ++pos;
    } else if (pos == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  // Text left over once sixteen bytes are filled, such as a ninth group, is refused here.
  if (pos != s.size()) return std::nullopt;
  if (i == ip.size()) {
    if (ellipsis >= 0) return std::nullopt;  // "::" must stand for at least one group
    return ip;
  }
  if (ellipsis < 0) return std::nullopt;
  const size_t gap = ip.size() - i;
  // Moves the groups after "::" to the end, then zeroes the gap. For "1::2", i is 4 and ellipsis
  // is 2: bytes 2..3 move to 14..15 and the 12 bytes from 2 on become zero. The ranges can
  // overlap, hence the backward copy, and the fill must come second or it would erase groups not
  // yet moved.
  std::copy_backward(ip.begin() + ellipsis, ip.begin() + i, ip.end());
  std::fill_n(ip.begin() + ellipsis, gap, 0);
  return ip;
}

// A zone names an interface: not empty, no blanks, controls, '%' or '/'.
bool ValidZone(std::string_view zone) {
  return !zone.empty() && std::none_of(zone.begin(), zone.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as controls.
    return static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '%' || c == '/';
  });
}

// Written into one buffer and appended once: addresses are formatted
// several times a ban in a flood.
void AppendV4(std::string& out, const uint8_t* b) {
  // Holds no terminator; the append below takes the length n.
  char buf[15];  // "255.255.255.255"
  size_t n = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) buf[n++] = '.';
    const unsigned v = b[k];
    if (v >= 100) buf[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) buf[n++] = static_cast<char>('0' + v / 10 % 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  }
  out.append(buf, n);
}

void AppendHexGroup(std::string& out, unsigned group) {
  constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (group >> shift) & 0xf;
    // Leading zeros are skipped but the last digit is always written: 0x0102 gives "102" and 0
    // gives "0".
    if (d != 0 || started || shift == 0) {
      out += kDigits[d];
      started = true;
    }
  }
}

// RFC 5952: the longest run of two or more zero groups (the first on a tie)
// becomes "::"; groups in lower-case hex without leading zeros.
std::string FormatV6(const std::array<uint8_t, 16>& b) {
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{b[2 * g]} << 8) | b[2 * g + 1];
  int best_start = -1;
  // Starting at 1 keeps a single zero group from being compressed, and the strict comparison below
  // keeps the first of equal runs. For 2001:0:0:1:0:0:0:1 the run of three at group 4 beats the
  // run of two at group 1, giving "2001:0:0:1::1".
  int best_len = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[end] == 0) ++end;
    if (end - g > best_len) best_start = g, best_len = end - g;
    g = end;
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so no second separator is added.
    if (!out.empty() && out.back() != ':') out += ':';
    AppendHexGroup(out, groups[g]);
  }
  return out;
}

}  // namespace

errors::Result<Addr> Addr::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = ParseV4(text);
    if (!v4) return std::unexpected(InvalidAddress(text));
    return FromV4Bytes(*v4);
  }
  std::string_view body = text;
  // Splits at the first '%'; a second one lands in the zone and is refused by ValidZone. As the
  // zone is dropped, addresses that differ only in it compare equal.
  if (const size_t pct = text.find('%'); pct != std::string_view::npos) {
    if (!ValidZone(text.substr(pct + 1))) return std::unexpected(InvalidAddress(text));
    body = text.substr(0, pct);
  }
  const auto v6 = ParseV6(body);
  if (!v6) return std::unexpected(InvalidAddress(text));
  return FromV6Bytes(*v6);
}

Addr Addr::FromV4(uint32_t v4) {
  return FromV4Bytes({static_cast<uint8_t>(v4 >> 24), static_cast<uint8_t>(v4 >> 16),
                      static_cast<uint8_t>(v4 >> 8), static_cast<uint8_t>(v4)});
}

Addr Addr::FromV4Bytes(const std::array<uint8_t, 4>& bytes) {
  Addr a;
  a.family_ = Family::kV4;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + kMappedPrefixBytes);
  return a;
}

Addr Addr::FromV6Bytes(const std::array<uint8_t, 16>& bytes) {
  Addr a;
  a.family_ = Family::kV6;
  a.bytes_ = bytes;
  return a;
}

bool Addr::Is4In6() const {
  return Is6() &&
         std::all_of(bytes_.begin(), bytes_.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         bytes_[10] == kMappedMarker && bytes_[11] == kMappedMarker;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  Addr a = *this;
  a.family_ = Family::kV4;
  // Clearing the marker bytes makes the result equal to, and hash like, the same address built by
  // FromV4Bytes.
  std::fill_n(a.bytes_.begin(), kMappedPrefixBytes, 0);
  return a;
}

int Addr::BitLen() const {
  switch (family_) {
    case Family::kV4:
      return 32;
    case Family::kV6:
      return 128;
    case Family::kNone:
      break;
  }
  return 0;
}

bool Addr::IsLoopback() const {
  const Addr a = Unmap();
  if (a.Is4()) return a.bytes_[kMappedPrefixBytes] == 127;
  static const Addr kLoopback6 = FromV6Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return a == kLoopback6;
}

bool Addr::IsUnspecified() const {
  return IsValid() && *this == (Is4() ? FromV4(0) : FromV6Bytes({}));
}

std::array<uint8_t, 16> Addr::As16() const {
  std::array<uint8_t, 16> out = bytes_;
  if (Is4()) out[10] = out[11] = kMappedMarker;
  return out;
}

uint32_t Addr::V4() const {
  if (!Is4()) return 0;
  const uint8_t* b = bytes_.data() + kMappedPrefixBytes;
  // Each byte is widened before the shift, as a byte promoted to int could overflow when shifted
  // by 24.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

std::string Addr::ToString() const {
  std::string out;
  switch (family_) {
    case Family::kNone:
      return "invalid IP";
    case Family::kV4:
      AppendV4(out, bytes_.data() + kMappedPrefixBytes);
      return out;
    case Family::kV6:
      break;
  }
  if (!Is4In6()) return FormatV6(bytes_);
  out = "::ffff:";
  AppendV4(out, bytes_.data() + kMappedPrefixBytes);
  return out;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  return a.bytes_ <=> b.bytes_;
}

}  // namespace korvantile::netaddr

// Reads the same bytes and family that equality compares, so equal addresses hash alike. The words
// are loaded in the machine's byte order, so the result can differ between machines and is unfit
// for storage or exchange.
std::size_t std::hash<korvantile::netaddr::Addr>::operator()(
    const korvantile::netaddr::Addr& a) const noexcept {
  // The sixteen bytes as two words and the family, mixed by multiplications
  // and the finalizer of MurmurHash3, so that every byte moves every bit of
  // the result: a table of a million offenders hashes each of their lines.
  uint64_t lo = 0;
  uint64_t hi = 0;
  std::memcpy(&lo, a.bytes_.data(), sizeof lo);
  std::memcpy(&hi, a.bytes_.data() + sizeof lo, sizeof hi);
  uint64_t h = hi ^ (lo * 0x9e3779b97f4a7c15ull) ^
               (static_cast<uint64_t>(a.family_) * 0xc2b2ae3d27d4eb4full);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}
