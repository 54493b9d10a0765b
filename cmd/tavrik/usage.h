// The tool's usage text, written on standard error for misuse and help.
#pragma once

#include <string_view>

namespace korvantile::tavrik {

extern const std::string_view kUsage;

}  // namespace korvantile::tavrik
