#include "internal/sqlite/schema_info.h"

#include <utility>

namespace korvantile::sqlite {

// SQLite compares names without regard to ASCII case ("CREATE TABLE T"
// fails when "t" exists), so these questions do too.

errors::Result<bool> TableExists(Connection& conn, std::string_view table) {
  auto row = conn.QueryOne(
      "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ? COLLATE NOCASE", table);
  if (!row) return errors::Fail(std::move(row.error()));
  return row->has_value();
}

errors::Result<bool> ColumnExists(Connection& conn, std::string_view table,
                                  std::string_view column) {
  auto row = conn.QueryOne("SELECT 1 FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE",
                           table, column);
  if (!row) return errors::Fail(std::move(row.error()));
  return row->has_value();
}

}  // namespace korvantile::sqlite
