// Build stamps fixed when the program was built, and the version text the
// programs print. Constant data; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace korvantile::buildinfo {

// The version text, as "0.1.0~dev.348.g3475125".
std::string_view Version();
// The short commit the build was made from, as "3475125" ("unknown" outside git).
std::string_view Commit();
// The build time in RFC 3339 UTC, as "2026-10-16T17:16:29Z".
std::string_view BuildTime();

// The four-line version text of a program: its name and version, then the
// commit, the build time and the toolchain with the target system, each
// label padded to one column. Every line ends with a newline.
std::string VersionText(std::string_view program);

}  // namespace korvantile::buildinfo
