// Percent-decoding of access-log lines, so that the parsers of web requests
// see the path a server acted on: nginx and Apache log the request line as
// the client sent it, and both serve /%2eenv as /.env.
//
// PercentDecode writes the line with every %HH escape (either case of hex
// digits) of a visible ASCII character replaced by that character, in one
// pass: %252e becomes %2e, as a server decodes it once. Other escapes stay as
// written: those of '"' and '\', which close and escape the quoted fields of
// a log line, so decoded text can never end a field early and make a later
// field (the status, the user agent) say what the client wrote; and those of
// blanks, control bytes and bytes above ASCII, so a decoded capture holds
// nothing a server would not write itself (no line break, no broken UTF-8).
// A '%' not followed by two hex digits stays as it is.
//
// The bytes before the first decoded escape are the same in both texts,
// at the same offsets: a capture that ends there is the server's own text.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvantile::parse {

// Fills *out with the decoded line and gives the offset of the first escape
// decoded, or npos (leaving *out as it was) when the line holds none. *out
// keeps its capacity, so a reused buffer stops allocating once it is grown.
size_t PercentDecode(std::string_view line, std::string* out);

}  // namespace korvantile::parse
