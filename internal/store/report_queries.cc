// Report bookkeeping: a report's state lives in its sanction's row, and the
// queue of owed reports is a query.
#include <string>
#include <utility>

#include "internal/sqlite/statement.h"
#include "internal/store/sanction_row.h"
#include "internal/store/store.h"

namespace korvantile::store {
namespace {

// The list queries' page size when the caller names none.
constexpr int kDefaultReportPage = 100;

// The rows of a report list. A row that does not read is told as the
// unreported list's fault whichever list read it (both read rows alike); a
// failed query carries the list's own prefix.
errors::Result<std::vector<Reportable>> FinishReportable(SanctionCollector& collect,
                                                         errors::Status status,
                                                         std::string_view prefix) {
  // Tested before the status, so when both are set the row's own fault is the one told.
  if (collect.row_error) {
    return errors::FailWrap(std::move(*collect.row_error), "store: unreported");
  }
  if (!status) return errors::FailWrap(std::move(status.error()), prefix);
  return std::move(collect.rows);
}

}  // namespace

// Pages by id: passing the last id taken gives the next page, so with owed rows 3, 5 and 9 a call
// after 5 returns only 9. Rows settled between calls drop out without shifting the pages, which an
// offset would do.
errors::Result<std::vector<Reportable>> Store::UnreportedAfter(int64_t after_id, int limit) {
  SanctionCollector collect{.categories = true};
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS ", report_categories FROM sanctions WHERE " KV_OWED
      " AND id > ? ORDER BY id LIMIT ?",
      [&collect](const sqlite::Statement& row) { return collect(row); }, after_id,
      limit <= 0 ? kDefaultReportPage : limit);
  return FinishReportable(collect, std::move(status), "store: unreported");
}

// The pair (since, after_id) is the cursor, compared time first and id second. After (400, 1) a
// row renewed at 400 with id 2 still comes, while one at 399 with any id does not. The ORDER BY
// must stay in the same column order as the comparison, or a page boundary would skip or repeat
// rows.
errors::Result<std::vector<Reportable>> Store::RenewedAfter(Time since, int64_t after_id,
                                                            int limit) {
  SanctionCollector collect{.categories = true};
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS ", report_categories FROM sanctions WHERE " KV_OWED
      " AND (report_renew_at, id) > (?, ?) ORDER BY report_renew_at, id LIMIT ?",
      [&collect](const sqlite::Statement& row) { return collect(row); }, UnixSeconds(since),
      after_id, limit <= 0 ? kDefaultReportPage : limit);
  return FinishReportable(collect, std::move(status), "store: renewed");
}

// Has no cursor: when more rows match than the limit allows, the oldest are the ones cut off. A
// row that started exactly at since is included.
errors::Result<std::vector<Reportable>> Store::UnreportedSince(Time since, int limit) {
  SanctionCollector collect{.categories = true};
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS
      ", report_categories FROM sanctions WHERE start_at >= ? AND " KV_OWED
      " ORDER BY start_at DESC, id DESC LIMIT ?",
      [&collect](const sqlite::Statement& row) { return collect(row); }, UnixSeconds(since),
      limit <= 0 ? kDefaultReportPage : limit);
  return FinishReportable(collect, std::move(status), "store: unreported");
}

// Uses the same condition as UnreportedSince but no limit, so the count can exceed the length of
// that list.
errors::Result<int64_t> Store::UnreportedCount(Time since) {
  auto row = QueryRow("SELECT COUNT(*) FROM sanctions WHERE start_at >= ? AND " KV_OWED,
                      UnixSeconds(since));
  if (!row) return errors::FailWrap(std::move(row.error()), "store: unreported count");
  return row->has_value() ? (**row).Int64(0) : 0;
}

// Overwrites whatever outcome the row had, without looking at its state first. An id that matches
// no row changes nothing and still counts as success. The renewal time is left as it was.
errors::Status Store::SettleReport(int64_t id, std::string_view state, std::string_view detail,
                                   int64_t score, Time at) {
  auto written = Exec(
      "UPDATE sanctions SET report_state = ?, report_at = ?, report_detail = ?, report_score = ? "
      "WHERE id = ?",
      state, UnixSeconds(at), detail, score, id);
  if (!written) return errors::FailWrap(std::move(written.error()), "store: settle report");
  return {};
}

// Puts a settled report back among the owed by clearing its state. The conditions sit in the
// UPDATE itself, so check and change are one step, and a second call returns false because the
// state is then empty. The cutoff is inclusive: with reported_before 2000, a report at 2000 is
// renewed and one at 2001 is not. report_at and report_score keep the values of the earlier
// report.
errors::Result<bool> Store::RenewReport(int64_t id, Time reported_before, Time at) {
  auto written = Exec(
      "UPDATE sanctions SET report_state = '', report_renew_at = ?, report_detail = '' "
      "WHERE id = ? AND report_state IN ('sent', 'duplicate') AND report_at <= ?",
      UnixSeconds(at), id, UnixSeconds(reported_before));
  if (!written) return errors::FailWrap(std::move(written.error()), "store: renew report");
  return written->changes > 0;
}

// The WHERE lets a row with an empty state in only if it has a comment and a bucket; without that,
// enforced rows with nothing to report would be counted as owed.
errors::Result<ReportTally> Store::ReportCounts() {
  ReportTally tally;
  errors::Status status = Query(
      "SELECT report_state, COUNT(*) FROM sanctions WHERE enforced = 1 AND (report_state <> '' "
      "OR (report_comment <> '' AND bucket <> '')) GROUP BY report_state",
      [&tally](const sqlite::Statement& row) {
        const int64_t n = row.ColumnInt64(1);
        // GROUP BY gives one row per state, so plain assignment is enough and the empty state is
        // the whole owed group. If no such group comes back, owed stays 0.
        if (row.ColumnTextView(0).empty()) {
          tally.owed = n;
        } else {
          tally.by_state[row.ColumnText(0)] = n;
        }
      });
  if (!status) return errors::FailWrap(std::move(status.error()), "store: report counts");
  return tally;
}

// Counts rows, not distinct values, and leaves out duplicates and withdrawn reports. The value is
// compared with the stored text, which for a single IPv4 address carries its "/32".
errors::Result<int64_t> Store::ReportedCount(std::string_view value) {
  auto row =
      QueryRow("SELECT COUNT(*) FROM sanctions WHERE value = ? AND report_state = 'sent'", value);
  if (!row) return errors::FailWrap(std::move(row.error()), "store: reported count");
  return row->has_value() ? (**row).Int64(0) : 0;
}

// Changes every sent row of the value at once and returns how many there were; repeating the call
// gives 0. The new state is not one RenewReport accepts, so a withdrawn report is not reopened by
// it.
errors::Result<int64_t> Store::WithdrawReports(std::string_view value, std::string_view detail,
                                               Time at) {
  auto written = Exec(
      "UPDATE sanctions SET report_state = 'withdrawn', report_at = ?, report_detail = ? "
      "WHERE value = ? AND report_state = 'sent'",
      UnixSeconds(at), detail, value);
  if (!written) return errors::FailWrap(std::move(written.error()), "store: withdraw reports");
  return written->changes;
}

}  // namespace korvantile::store
