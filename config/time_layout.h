// TimeLayout turns a parser's or rule's time format into the layout that
// reads its time stamps.
//
// Contract:
// - An empty format gives an empty layout and no fault (no time to read).
// - A known name, in any letter case, gives its layout: nginx and apache
//   "02/Jan/2006:15:04:05 -0700", syslog "Jan _2 15:04:05", rfc3339
//   "2006-01-02T15:04:05Z07:00", and unix the word "unix" (whole seconds
//   since the epoch, read as such by the parser engine).
// - Any other format is a layout in the reference-time notation, kept as
//   written. It must hold at least one date or time element, decided from
//   the layout's own elements ("time_format %q contains no date or time
//   element (known formats: ...)"), and it must read back what it writes,
//   checked with one fixed moment so that the answer never depends on the
//   day it is asked.
//
// A pure function: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"

namespace korvantile::config {

// The known format names, in the order messages list them.
inline constexpr std::string_view kKnownTimeFormats = "nginx, apache, syslog, rfc3339, unix";

errors::Result<std::string> TimeLayout(std::string_view format);

}  // namespace korvantile::config
