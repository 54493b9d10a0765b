// Printable makes outside text (log lines, the agent's answers, a
// controller's words, names read from the state file) safe to write to a
// terminal; Abridge bounds such a text where it is kept.
//
// Contract of Printable: every character a terminal may act on instead of
// showing becomes "·" (U+00B7): the C0 controls other than the tab, DEL,
// the C1 controls U+0080–U+009F (a terminal honouring C1 takes U+009B as
// CSI), and the bidirectional controls that reorder what follows them
// (U+061C, U+200E, U+200F, U+202A–U+202E, U+2066–U+2069). Each byte that is
// not part of valid UTF-8 becomes U+FFFD. Every other character, the tab
// included, passes unchanged, so a printable text comes back as it was.
//
// Contract of Abridge: a text of at most max_bytes bytes comes back whole;
// a longer one is cut on a character boundary and ends with "…", the whole
// at most max_bytes bytes long (max_bytes of at least 3).
//
// Thread safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvantile::text {

// What a character the terminal would act on is shown as.
inline constexpr std::string_view kShownControl = "\u00B7";

std::string Printable(std::string_view s);
// Appends Printable(s) to *out.
void AppendPrintable(std::string* out, std::string_view s);
// Whether Printable(s) == s: s is valid UTF-8 and holds no character a
// terminal acts on.
bool IsPrintable(std::string_view s);
// Whether the character is one a terminal acts on (see above).
bool ActsOnTerminal(char32_t r);

std::string Abridge(std::string_view s, size_t max_bytes);

}  // namespace korvantile::text
