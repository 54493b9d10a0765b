// URLHost reads the host out of an absolute URL "scheme://[user@]host[:port]
// [/path][?query][#fragment]": the host as written, without the brackets
// of an IPv6 literal. A port must be digits, a host holding colons must be
// bracketed, and no blank or control character may appear anywhere;
// otherwise, or when there is no host, there is none. Pure; safe anywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvantile::http {

std::optional<std::string> URLHost(std::string_view url);

}  // namespace korvantile::http
