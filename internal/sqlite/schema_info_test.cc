/*
 * Checks the two schema questions against one temporary database that holds a plain table, a table
 * with quotes in its name and column, and a view. Each case asks about the table and then the
 * column, and the failure text names the pair.
 */
#include "internal/sqlite/schema_info.h"

#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace korvantile::sqlite {
namespace {

TEST(SchemaInfoTest, AnswersByNameWithoutPastingIt) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.ok());
  OpenOptions options;
  options.path = dir.File("state.db");
  auto conn = Connection::Open(options);
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  // Doubled quotes are SQL escaping: the second table is really named we'ird"name, the spelling
  // the case below uses.
  ASSERT_TRUE(
      conn->Exec("CREATE TABLE sanctions (id INTEGER PRIMARY KEY, value TEXT);"
                 "CREATE TABLE \"we'ird\"\"name\" (\"col'1\" TEXT);"
                 "CREATE VIEW recent AS SELECT id FROM sanctions;"));
  struct Case {
    std::string table;
    std::string column;
    bool table_exists;
    bool column_exists;
  };
  const Case cases[] = {
      {"sanctions", "value", true, true},
      {"sanctions", "need", true, false},
      // SQLite names are case-insensitive: a guarded ALTER TABLE ADD COLUMN
      // "VALUE" would fail with a duplicate column.
      {"sanctions", "VALUE", true, true},
      {"SANCTIONS", "value", true, true},
      {"we'ird\"name", "col'1", true, true},
      {"recent", "id", false, true},  // a view is no table, but has columns
      {"missing", "id", false, false},
      {"sanctions'); DROP TABLE sanctions; --", "id", false, false},
  };
  for (const Case& c : cases) {
    auto table = TableExists(*conn, c.table);
    ASSERT_TRUE(table.has_value()) << c.table << ": " << table.error().message();
    EXPECT_EQ(*table, c.table_exists) << c.table;
    auto column = ColumnExists(*conn, c.table, c.column);
    ASSERT_TRUE(column.has_value()) << c.table << ": " << column.error().message();
    EXPECT_EQ(*column, c.column_exists) << c.table << "." << c.column;
  }
  // The case with DROP TABLE in its name was only compared as a name, so the table it mentions is
  // still there.
  EXPECT_TRUE(TableExists(*conn, "sanctions").value_or(false));
}

}  // namespace
}  // namespace korvantile::sqlite
