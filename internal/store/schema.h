// The SQL text of the state file's layout, shared by the upgrade and tests.
//
// kBaseSchema creates every table at its current layout when it is missing
// (a table that exists is left as it is, however old) together with the
// indexes every version has had; kFinalSchema adds the indexes and the
// trigger that the current version relies on. Both are idempotent texts of
// several statements. Plain constants: safe across threads.
#pragma once

#include <string_view>

namespace korvantile::store {

// The schema version this code writes and understands.
inline constexpr int kSchemaVersion = 21;

extern const std::string_view kBaseSchema;
extern const std::string_view kFinalSchema;
// The id up to which bucket_rows counts the rows, as an SQL expression
// (below every id before the first fold: a row may be given any id).
#define KV_BUCKET_ROWS_UPTO                                                                  \
  "(SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'bucket_rows_upto'), " \
  "-9223372036854775807 - 1))"

}  // namespace korvantile::store
