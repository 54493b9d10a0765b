// Path helpers: the cleaned form of a path (no doubled or trailing
// separators, no "." elements, ".." folded where it can be), joining in that
// form, and the directory part. Roots and the paths built from them compare
// equal however they were spelled. These are pure functions on texts; only
// RealPath asks the file system. All are safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvantile::file {

// "./conf" -> "conf", "/etc//korvantile/" -> "/etc/korvantile", "" -> ".".
std::string CleanPath(std::string_view path);
// CleanPath of a and b joined by "/"; an empty part is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// The directory that holds path: "/etc/a.yaml" -> "/etc", "a.yaml" -> ".",
// "/a" -> "/"; path is taken as given (not cleaned first).
std::string DirName(std::string_view path);

// Whether path lies below dir, both in cleaned form: "/a/b" is within "/a"
// and "/", "/ab" and "/a" itself are not within "/a".
bool Within(std::string_view path, std::string_view dir);

// The canonical form of path with every link resolved, as the file system
// has it now; "" when it cannot be told (a missing part, no right to look).
std::string RealPath(const std::string& path);

}  // namespace korvantile::file
