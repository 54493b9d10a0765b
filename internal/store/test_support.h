// Test support for the store: TestDir is the shared temporary directory of
// one test; OpenRaw opens a file directly through the access layer, for tests that
// build old layouts or look at what the store wrote; ColumnDefs and
// SchemaShape describe a file's layout so that two files can be compared.
// Test-only; one per test, not shared across threads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/connection.h"
#include "internal/store/sanction.h"
#include "internal/store/sanction_value.h"
#include "internal/store/time.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::store {

using TestDir = testutil::TempDir;

// A ban of value (a valid address or range) by rule "ssh-auth" from start
// to end, in Unix seconds; enforced unless said otherwise.
inline Sanction Ban(std::string_view value, int64_t start, int64_t end, bool enforced = true) {
  Sanction s;
  s.value = *ParseValue(value);
  s.origin = "ssh-auth";
  s.start = FromUnixSeconds(start);
  s.end = FromUnixSeconds(end);
  s.enforced = enforced;
  return s;
}

// A read-write connection to `path` (created when missing); fails the test
// when the open fails.
inline sqlite::Connection OpenRaw(const std::string& path) {
  sqlite::OpenOptions options;
  options.path = path;
  auto conn = sqlite::Connection::Open(options);
  if (!conn) {
    ADD_FAILURE() << conn.error().message();
    std::abort();
  }
  return std::move(*conn);
}

// The columns of `table` in their order, each as "name TYPE[ NOT NULL][
// DEFAULT d][ PK]".
inline std::vector<std::string> ColumnDefs(sqlite::Connection& conn, std::string_view table) {
  std::vector<std::string> defs;
  auto rows = conn.Query(
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid",
      table);
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  if (!rows) return defs;
  for (const auto& row : *rows) {
    std::string def = std::string(row.Text(0)) + " " + std::string(row.Text(1));
    if (row.Int64(2) != 0) def += " NOT NULL";
    if (!row.IsNull(3)) def += " DEFAULT " + std::string(row.Text(3));
    if (row.Int64(4) != 0) def += " PK";
    defs.push_back(std::move(def));
  }
  return defs;
}

// SQL text with every run of blanks and line ends made one blank.
inline std::string CollapseBlanks(std::string_view sql) {
  std::istringstream words{std::string(sql)};
  std::string out;
  for (std::string word; words >> word;) out += (out.empty() ? "" : " ") + word;
  return out;
}

// Everything the file's layout is made of, one sorted line per object:
// each table with its column definitions (sorted, as files upgraded step
// by step hold added columns last), each index and trigger with its SQL.
inline std::vector<std::string> SchemaShape(const std::string& path) {
  auto conn = OpenRaw(path);
  std::vector<std::string> shape;
  auto objects = conn.Query("SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master");
  EXPECT_TRUE(objects.has_value()) << objects.error().message();
  if (!objects) return shape;
  for (const auto& row : *objects) {
    std::string line = std::string(row.Text(0)) + " " + std::string(row.Text(1)) + " on " +
                       std::string(row.Text(2));
    if (row.Text(0) == "table") {
      std::vector<std::string> defs = ColumnDefs(conn, row.Text(1));
      std::sort(defs.begin(), defs.end());
      for (const std::string& def : defs) line += "; " + def;
      // The one table constraint the layout uses, which the column list does not show.
      if (CollapseBlanks(row.Text(3)).find("CHECK (id = 1)") != std::string::npos)
        line += "; CHECK (id = 1)";
    } else {
      line += ": " + CollapseBlanks(row.Text(3));
    }
    shape.push_back(std::move(line));
  }
  std::sort(shape.begin(), shape.end());
  return shape;
}

}  // namespace korvantile::store
