// Piece is RE2's own string type, and ToPiece and ToView convert between it
// and std::string_view. RE2 before 2023 takes re2::StringPiece, a class that
// converts to and from std::string_view by itself; later RE2 takes
// absl::string_view, which does not when abseil is built with a string_view
// of its own (as Debian's is). Every text handed to RE2 and every submatch
// read back goes through these two, so the code builds against both. Both
// only copy a pointer and a length; safe anywhere.
#pragma once

#include <string_view>

#include <re2/re2.h>

namespace korvantile::regex {

using Piece = re2::StringPiece;

inline Piece ToPiece(std::string_view text) noexcept { return Piece(text.data(), text.size()); }

inline std::string_view ToView(Piece piece) noexcept {
  return std::string_view(piece.data(), piece.size());
}

}  // namespace korvantile::regex
