// Reading nftables' diagnosis of a refused script: which element it points
// at, so that the table can leave that element out (or move it) and try the
// rest again.
//
// Pure functions: safe across threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/nft/script.h"

namespace korvantile::nft {

// What an error's position ("stdin:LINE:FIRST-LAST" or "stdin:LINE:COL")
// points at in the applied script.
struct Token {
  std::string text;        // the characters pointed at, trimmed
  bool additions = false;  // the script line begins with "add "
  std::string set;         // the set the line writes to ("" when unknown)
  // The position lies before the line's "{": it names the table or the set
  // (which nft did not find), not an element.
  bool container = false;
};

// The token at the error's first position, when it lies inside the script.
std::optional<Token> OffendingToken(std::string_view error, std::string_view script);

// The text between the last "{" and the last "}" of the error, trimmed; ""
// when there is no such pair.
std::string MissingElementIn(std::string_view error);

// Whether one of the entry's texts (rendered without time-outs) is the whole
// token or begins it and is followed there by a blank, in the token's set
// when the token names one. An entry that fails to render never matches.
bool ElementIs(const Entry& entry, const Token& token);

}  // namespace korvantile::nft
