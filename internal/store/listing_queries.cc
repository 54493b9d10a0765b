// The listings the operator's tool reads: active bans, the busiest
// networks, and what happened after a cursor.
#include <string>

#include "internal/sqlite/connection.h"
#include "internal/sqlite/statement.h"
#include "internal/store/bucket_rows.h"
#include "internal/store/listing.h"
#include "internal/store/sanction_row.h"
#include "internal/store/store.h"

namespace korvantile::store {
namespace {

// Rows shown when the operator asks for none or fewer.
constexpr int64_t kDefaultBans = 50;
// TopBuckets puts this in place of n when n is zero or negative. Its ScanBuckets fallback gets the
// limit already settled.
constexpr int64_t kDefaultBuckets = 20;
constexpr int64_t kDefaultFollow = 200;

}  // namespace

// Gives bans per minute over the last 1, 5 and 15 minutes. The WHERE clause admits the 900-second
// window, so COUNT(*) is the third figure and the two SUMs count the narrower windows inside it.
// SUM over no rows is NULL, which COALESCE turns into 0.
errors::Result<LoadAvg> Store::BanLoadAvg(Time now) {
  constexpr int64_t kWindows[] = {60, 300, 900};
  const int64_t t = UnixSeconds(now);
  // One walk over the rows of the widest window counts all three.
  auto row = QueryRow(
      "SELECT COALESCE(SUM(start_at >= ?), 0), COALESCE(SUM(start_at >= ?), 0), COUNT(*) FROM "
      "sanctions WHERE start_at >= ? AND enforced = ?",
      t - kWindows[0], t - kWindows[1], t - kWindows[2], Enf());
  if (!row) return errors::FailWrap(std::move(row.error()), "store: ban loadavg");
  LoadAvg load{};
  if (!row->has_value()) return load;
  for (size_t i = 0; i < load.size(); ++i) {
    // Casting before dividing keeps the fraction: 7 starts in the 300-second window give 7 / 5 =
    // 1.4. Column i must stay paired with window i.
    load[i] = static_cast<double>((**row).Int64(static_cast<int>(i))) /
              static_cast<double>(kWindows[i] / 60);
  }
  return load;
}

// A ban counts as active from start_at to end_at, both seconds included, and those ending soonest
// come first. The rule is bound twice: an empty one switches the filter off, any other must equal
// origin exactly.
errors::Result<std::vector<Sanction>> Store::ListActive(Time now, std::string_view rule,
                                                        int64_t n) {
  const int64_t t = UnixSeconds(now);
  SanctionCollector rows;
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS
      " FROM sanctions WHERE end_at >= ? AND start_at <= ? AND enforced = ? AND (? = '' OR "
      "origin = ?) ORDER BY end_at, id LIMIT ?",
      [&rows](const sqlite::Statement& row) { return rows(row); }, t, t, Enf(), rule, rule,
      n > 0 ? n : kDefaultBans);
  return rows.Finish(std::move(status), "store: list active");
}

errors::Result<std::vector<BucketCount>> Store::TopBuckets(Time now, int64_t n) {
  const int64_t t = UnixSeconds(now);
  const int64_t limit = n > 0 ? n : kDefaultBuckets;
  // The outer result carries a failure and the inner optional says whether the counts could
  // answer. Only an absent answer leads to the scan; an error is returned as it is.
  auto top = WithConnection(
      [&](sqlite::Connection& conn) { return BusiestByCounts(conn, t, Enf(), limit); });
  if (!top) return errors::FailWrap(std::move(top.error()), "store: top buckets");
  if (top->has_value()) return std::move(**top);
  return ScanBuckets(t, limit);
}

// Counts the active rows per bucket directly. Equal counts are ordered by bucket, so the cut at
// the limit is repeatable. The limit must be positive, because SQLite reads a negative LIMIT as no
// limit.
errors::Result<std::vector<BucketCount>> Store::ScanBuckets(int64_t t, int64_t limit) {
  std::vector<BucketCount> rows;
  // "bucket <> ''" is the clause of the covering index sanctions_buckets,
  // whose bucket order groups without a sort.
  errors::Status status = Query(
      "SELECT bucket, COUNT(*) AS active FROM sanctions WHERE end_at >= ? AND start_at <= ? AND "
      "enforced = ? AND bucket <> '' GROUP BY bucket ORDER BY active DESC, bucket LIMIT ?",
      [&rows](const sqlite::Statement& row) {
        rows.push_back(BucketCount{row.ColumnText(0), row.ColumnInt64(1)});
      },
      t, t, Enf(), limit);
  if (!status) return errors::FailWrap(std::move(status.error()), "store: top buckets");
  return rows;
}

// Compares the pair as a whole: after {100, 5} come (100, 6) and (101, 1), but not (100, 5). Rows
// with last_hit_at 0 stay out even for a zero cursor. A row hit again later moves past the cursor
// and is returned again.
errors::Result<std::vector<Sanction>> Store::HitsSince(TimeCursor after, int64_t n) {
  SanctionCollector rows;
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS
      " FROM sanctions WHERE (last_hit_at, id) > (?, ?) AND "
      "last_hit_at > 0 ORDER BY last_hit_at, id LIMIT ?",
      [&rows](const sqlite::Statement& row) { return rows(row); }, after.at, after.id,
      n > 0 ? n : kDefaultFollow);
  return rows.Finish(std::move(status), "store: hits since");
}

// Pages like HitsSince, but by report_at. The caller continues by passing the report_at and id of
// the last row it got.
errors::Result<std::vector<Sanction>> Store::ReportedSince(TimeCursor after, int64_t n) {
  SanctionCollector rows;
  // "report_state <> ''" is the clause of the partial index sanctions_settled.
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS
      " FROM sanctions WHERE (report_at, id) > (?, ?) AND "
      "report_state <> '' ORDER BY report_at, id LIMIT ?",
      [&rows](const sqlite::Statement& row) { return rows(row); }, after.at, after.id,
      n > 0 ? n : kDefaultFollow);
  return rows.Finish(std::move(status), "store: reported since");
}

}  // namespace korvantile::store
