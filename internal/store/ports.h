// The ports text of a sanction: decimal port numbers in list order joined by
// "," without blanks; "" means all ports. Pure functions: thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::store {

std::string FormatPorts(const std::vector<uint16_t>& ports);

// "" gives the empty list; every piece between commas must be an unsigned
// decimal number 0..65535 without blanks or sign. Fault (kInvalid):
// `invalid ports "<text>"`, quoting the whole text.
errors::Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

}  // namespace korvantile::store
