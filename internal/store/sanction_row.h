// Reading sanction rows: the columns every sanction query selects and the
// reader of one such row, shared by the store's sanction, report and
// controller queries. Internal to the store.
//
// Pure functions over a statement's current row; safe from any thread that
// owns the statement.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sqlite/statement.h"
#include "internal/store/sanction.h"
#include "internal/store/time.h"

namespace korvantile::store {

// The columns of what a ban is (the target, its ports, origin and time),
// in the order ScanBan reads; every sanction query's columns begin with them.
#define KV_BAN_COLUMNS "id, value, ports, origin, start_at, end_at, enforced"

// The columns every sanction query selects, in the order ScanSanction reads;
// a query that also wants the report categories selects them after these.
#define KV_SANCTION_COLUMNS                                                                     \
  KV_BAN_COLUMNS                                                                                \
  ", hits, last_hit_at, report_state, report_at, report_score, report_detail, report_comment, " \
  "threshold, report_renew_at, lifted_by, lift_reason, need, prior"

// A range among stored values, told by its text: stored values are
// canonical, and a single address ends in /128, or in /32 without a colon.
// The partial index sanctions_ranges is declared with this very text, so a
// query that holds it can use that index.
#define KV_RANGE "NOT (value LIKE '%/128' OR (value LIKE '%/32' AND value NOT LIKE '%:%'))"

// A row owed a report: no outcome is settled, it was enforced, a text was
// composed and it names a single address (ranges have no bucket). The
// partial index sanctions_owed is declared with this very text, so that the
// queries of owed reports, which hold it, can use that index.
#define KV_OWED "report_state = '' AND enforced = 1 AND report_comment <> '' AND bucket <> ''"

// The index of the first column after KV_SANCTION_COLUMNS.
inline constexpr int kSanctionColumnCount = 20;

// A time column that may be empty: 0 or less is "never".
inline Time OptionalTime(int64_t seconds) {
  return seconds <= 0 ? Time{} : FromUnixSeconds(seconds);
}

// The sanction of the current row. A stored value or port list that does
// not read is a fault naming the row's id.
errors::Result<Sanction> ScanSanction(const sqlite::Statement& row);
// The same of a row of KV_BAN_COLUMNS alone: the rest of the sanction
// (counts, threshold, report and lift texts) stays empty.
errors::Result<Sanction> ScanBan(const sqlite::Statement& row);

// Collects scanned rows; the first failing row's error is kept apart so the
// caller returns it unwrapped. With `ban_only`, the rows are of
// KV_BAN_COLUMNS (ScanBan). With `categories`, the column after the
// sanction columns is read into report_categories; with `updated`, the
// next one into updated_at.
struct SanctionCollector {
  bool ban_only = false;
  bool categories = false;
  bool updated = false;
  std::vector<Sanction> rows;
  std::optional<errors::Error> row_error;

  errors::Status operator()(const sqlite::Statement& row);
  // The rows; a row's own error as it came, or the query's wrapped with prefix.
  errors::Result<std::vector<Sanction>> Finish(errors::Status status, std::string_view prefix);
};

}  // namespace korvantile::store
