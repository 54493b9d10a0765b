/*
 * Finds a URL's host by cutting away what surrounds it. URLHost refuses blanks and control
 * characters, drops the scheme and isolates the authority; HostOf then removes userinfo and port.
 * They work on views into the caller's string, and only the final host is copied.
 */
#include "internal/http/url_host.h"

#include <algorithm>

namespace korvantile::http {
namespace {

bool IsDigits(std::string_view s) {
  // True for an empty string, so "host:" passes like a host without a port.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The host of an authority "[userinfo@]host[:port]".
std::optional<std::string_view> HostOf(std::string_view authority) {
  // The last "@" ends the userinfo: "a@b@c" gives "c".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" close is 4, so three characters from index 1 give "::1".
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // The split was at the last colon, so one still in the host means an unbracketed IPv6 literal.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (!IsDigits(port)) return std::nullopt;
  return host;
}

}  // namespace

std::optional<std::string> URLHost(std::string_view url) {
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // Cutting first keeps an "@" or ":" in the path or query from being taken for userinfo or port.
  auto host = HostOf(rest.substr(0, rest.find_first_of("/?#")));
  if (!host || host->empty()) return std::nullopt;
  return std::string(*host);
}

}  // namespace korvantile::http
