// The error of a controller answer the client does not accept: its text is
// "controller answered <status>: <body>" (or without ": <body>" when the
// body is empty) and it carries the HTTP status as a detail, which callers
// read with HTTPStatusOf through any number of wraps.
#pragma once

#include <optional>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::control {

// body is trimmed of surrounding white space first.
errors::Error HTTPError(int status, std::string_view body);

// The status of the HTTPError err is or wraps, if any.
std::optional<int> HTTPStatusOf(const errors::Error& err);

}  // namespace korvantile::control
