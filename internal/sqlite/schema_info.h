// Questions about a database's schema, asked with positional parameters
// (the table and column names are never pasted into SQL text).
//
// Names match as SQLite matches them: without regard to ASCII case.
//
// Free functions over a Connection; used by one thread at a time, like it.
#pragma once

#include <string_view>

#include "internal/errors/error.h"
#include "internal/sqlite/connection.h"

namespace korvantile::sqlite {

// Whether `table` exists in the main database (a table, not a view).
errors::Result<bool> TableExists(Connection& conn, std::string_view table);

// Whether `table` has a column named `column`; false when the table does
// not exist.
errors::Result<bool> ColumnExists(Connection& conn, std::string_view table,
                                  std::string_view column);

}  // namespace korvantile::sqlite
