// The tool's usage text, written on standard error for misuse and help.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/tavrik/output.h"

namespace korvantile::tavrik {

extern const std::string_view kUsage;

// Refuses the words left to a verb that takes none once its options are
// read: prints `tavrik: <verb> takes no word "<first>"`, the hint when one
// is given, and the verb's usage line (with its line end) on standard
// error, and gives false; true when no word is left.
bool NoWordsLeft(std::string_view verb, std::span<const std::string> left, std::string_view usage,
                 Output& out, std::string_view hint = "");

}  // namespace korvantile::tavrik
