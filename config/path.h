// Lexical path helpers of the configuration loader: the cleaned form of a
// path (no doubled or trailing separators, no "." elements, ".." folded
// where it can be), joining in that form, and whether a path lies in a
// directory. Pure functions on texts; they never touch the file system.
#pragma once

#include <string>
#include <string_view>

namespace korvantile::config {

// "./conf" -> "conf", "/etc//korvantile/" -> "/etc/korvantile", "" -> ".".
std::string CleanPath(std::string_view path);
// CleanPath of the parts joined by "/"; empty parts are left out.
std::string JoinPath(std::string_view a, std::string_view b);
std::string JoinPath(std::string_view a, std::string_view b, std::string_view c);
// Whether the cleaned `path` is `dir` itself or lies below it.
bool PathWithin(std::string_view path, std::string_view dir);

}  // namespace korvantile::config
