// Small text helpers used throughout the system, all locale-independent.
//
// Contract: "space" is ASCII white space only (blank, \t, \n, \v, \f, \r);
// case mapping touches ASCII letters only and leaves other bytes unchanged.
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvantile::text {

// s without its leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// s with ASCII letters mapped to lower case / upper case.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// The parts joined with sep between them ("" for no parts).
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace korvantile::text
