// The error of a controller answer the client does not accept: its text is
// "controller answered <status>: <body>" (or without ": <body>" when the
// body is empty) and it carries the HTTP status as a detail, which callers
// read with HTTPStatusOf through any number of wraps.
//
// The body is the controller's own text, kept in the agent's log and the
// state file on every failed call: at most kMaxErrorBody bytes of it are
// kept, cut on a character boundary and marked with "…".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::control {

// The most of an error body kept; a controller's own error texts are a
// line or two.
inline constexpr size_t kMaxErrorBody = 4096;

// body is trimmed of surrounding white space first, then abridged.
errors::Error HTTPError(int status, std::string_view body);

// The status of the HTTPError err is or wraps, if any.
std::optional<int> HTTPStatusOf(const errors::Error& err);

}  // namespace korvantile::control
