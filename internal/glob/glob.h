// Shell-style name and path patterns, matched by this package's own rules.
//
// In a pattern, `*` matches any run of characters other than '/', `?` one
// character other than '/' (one whole UTF-8 character), and `[...]` one
// character of a class: single characters and ranges such as `a-z`, negated
// when the first character is `^`; a class never matches '/'. A backslash
// escapes the next character, outside and inside a class. A leading dot in a
// name is an ordinary character, so `*.yaml` matches ".hidden.yaml".
//
// A malformed pattern (unclosed or empty class, range whose low end is above
// its high end, `-` where no range can be, trailing backslash) is always
// reported as "syntax error in pattern" (code kInvalid), whatever the name
// and even when an earlier part of the pattern already fails to match.
//
// All functions are free of shared state and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::glob {

// The message of every malformed-pattern fault.
inline constexpr std::string_view kSyntaxError = "syntax error in pattern";

// Whether `name` matches `pattern` as a whole; the pattern fault when the
// pattern is malformed.
errors::Result<bool> Match(std::string_view pattern, std::string_view name);

// Ok when `pattern` is well formed, the pattern fault otherwise.
errors::Status Validate(std::string_view pattern);

// Whether `text` holds any of the characters that make it a pattern: * ? [ \.
bool HasMeta(std::string_view text);

// The entries of `dir` whose names match `name_pattern`, as dir + "/" + name
// (no second slash after a dir that ends in one), sorted in byte order. `dir` is taken literally,
// never as a pattern. A dir that does not exist or is not a directory gives an empty list; any
// other failure to read it is a fault naming the path.
errors::Result<std::vector<std::string>> ListDir(const std::string& dir,
                                                 std::string_view name_pattern);

// Every existing path (files and directories alike) matching the path
// pattern, sorted in byte order. Only components holding meta characters are
// matched against directory listings; the others are taken literally.
// Missing directories match nothing and unreadable ones are passed over; a
// pattern without meta characters gives the path itself when it exists
// (without following a final symbolic link). A malformed pattern anywhere
// gives the pattern fault before any directory is read.
errors::Result<std::vector<std::string>> Glob(std::string_view pattern);

}  // namespace korvantile::glob
