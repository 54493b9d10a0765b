// Lexical path helpers of the configuration loader: the cleaned form of a
// path (no doubled or trailing separators, no "." elements, ".." folded
// where it can be) and joining in that form, so that roots and the paths
// built from them compare equal however they were spelled. Pure functions
// on texts; they never touch the file system.
#pragma once

#include <string>
#include <string_view>

namespace korvantile::config {

// "./conf" -> "conf", "/etc//korvantile/" -> "/etc/korvantile", "" -> ".".
std::string CleanPath(std::string_view path);
// CleanPath of a and b joined by "/"; an empty part is left out.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace korvantile::config
