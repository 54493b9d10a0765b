// FileUri builds the SQLite URI file name for a path and an open mode:
// "file:" + the path with every byte outside [A-Za-z0-9-._~/] written as
// %HH + "?mode=ro" / "?mode=rw" / "?mode=rwc". Escaping "?", "#" and "%"
// keeps them in the file name instead of starting the query or fragment;
// an absolute path is preceded by an empty authority ("file:///..."), so a
// path beginning with "//" is not read as a host name.
//
// A pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/sqlite/open_options.h"

namespace korvantile::sqlite {

// Fails with Code::kInvalid for an empty path or one holding a NUL byte.
errors::Result<std::string> FileUri(std::string_view path, Mode mode);

}  // namespace korvantile::sqlite
