/*
 * Answers the command-line tool's questions about sanctions straight from the state file, over a
 * connection opened read-only. Open hands that connection to the object, and each query binds its
 * values, turns rows into structs and wraps a failure with the name of the query. Full sanction
 * rows go through one shared column list and ScanSanction, which must agree on order. The load,
 * active-list and bucket queries see only rows matching enforced_, while the two cursor queries
 * return enforced and detect-only rows alike. A row limit of zero or less falls back to a default.
 */
#include "cmd/tavrik/tool_queries.h"

#include "internal/netaddr/prefix.h"
#include "internal/sqlite/statement.h"
#include "internal/store/ports.h"
#include "internal/text/quote.h"

namespace korvantile::tavrik {
namespace {

// Rows shown when the operator asks for none or fewer.
constexpr int64_t kDefaultBans = 50;
constexpr int64_t kDefaultBuckets = 20;
constexpr int64_t kDefaultFollow = 200;

// A time column that may be empty: 0 or less is "never".
store::Time OptionalTime(int64_t seconds) {
  // An unset column becomes the empty Time rather than a moment in 1970.
  return seconds <= 0 ? store::Time{} : store::FromUnixSeconds(seconds);
}

// The sanction columns, in the order ScanSanction reads them.
#define KV_TOOL_SANCTION_COLUMNS                                                            \
  "id, value, ports, origin, start_at, end_at, enforced, hits, last_hit_at, report_state, " \
  "report_at, report_score, report_detail, report_comment, threshold, report_renew_at, "    \
  "lifted_by, lift_reason, need, prior"

// Reads columns by position, so a column added to or moved in the list above must change here as
// well. A value or port list that does not parse fails the row, with the sanction's id in the
// message to find it by.
errors::Result<store::Sanction> ScanSanction(const sqlite::Statement& row) {
  store::Sanction s;
  s.id = row.ColumnInt64(0);
  auto prefix = netaddr::Prefix::Parse(row.ColumnTextView(1));
  if (!prefix) {
    return errors::Fail("sanction " + std::to_string(s.id) + " holds invalid value " +
                        text::Quote(row.ColumnTextView(1)));
  }
  s.value = *prefix;
  auto ports = store::ParsePorts(row.ColumnTextView(2));
  if (!ports) return errors::FailWrap(std::move(ports.error()), "sanction " + std::to_string(s.id));
  s.ports = std::move(*ports);
  s.origin = row.ColumnText(3);
  s.start = store::FromUnixSeconds(row.ColumnInt64(4));
  s.end = store::FromUnixSeconds(row.ColumnInt64(5));
  s.enforced = row.ColumnInt64(6) != 0;
  s.hits = row.ColumnInt64(7);
  s.last_hit = OptionalTime(row.ColumnInt64(8));
  s.report_state = row.ColumnText(9);
  s.report_at = OptionalTime(row.ColumnInt64(10));
  s.report_score = row.ColumnInt64(11);
  s.report_detail = row.ColumnText(12);
  s.report_comment = row.ColumnText(13);
  s.threshold = row.ColumnText(14);
  s.report_renewed_at = OptionalTime(row.ColumnInt64(15));
  s.lifted_by = row.ColumnText(16);
  s.lift_reason = row.ColumnText(17);
  s.need = row.ColumnInt64(18);
  s.prior = row.ColumnInt64(19);
  return s;
}

}  // namespace

errors::Result<ToolQueries> ToolQueries::Open(const std::string& state_path, bool detect_only) {
  sqlite::OpenOptions options;
  options.path = state_path;
  options.mode = sqlite::Mode::kReadOnly;
  auto conn = sqlite::Connection::Open(options);
  if (!conn) return errors::FailWrap(std::move(conn.error()), "store: reading " + state_path);
  return ToolQueries(std::move(*conn), detect_only);
}

// Gives bans per minute over the last 1, 5 and 15 minutes. With 30 bans started in the last 300
// seconds, the second figure is 30 / 5 = 6.0.
errors::Result<std::array<double, 3>> ToolQueries::BanLoadAvg(store::Time now) {
  constexpr int64_t kWindows[] = {60, 300, 900};
  std::array<double, 3> load{};
  for (size_t i = 0; i < load.size(); ++i) {
    auto n = conn_.QueryInt64("SELECT COUNT(*) FROM sanctions WHERE start_at >= ? AND enforced = ?",
                              store::UnixSeconds(now) - kWindows[i], enforced_);
    if (!n) return errors::FailWrap(std::move(n.error()), "store: ban loadavg");
    load[i] = static_cast<double>(*n) / static_cast<double>(kWindows[i] / 60);
  }
  return load;
}

// Lists sanctions in force at now, soonest to expire first, with id settling ties. Both time
// bounds are inclusive, so one that ends in this very second is still listed.
errors::Result<std::vector<store::Sanction>> ToolQueries::ListActive(store::Time now,
                                                                     std::string_view rule,
                                                                     int64_t n) {
  std::vector<store::Sanction> rows;
  // Keeps the error from ScanSanction itself, so the caller is told which row is bad whatever
  // ForEach reports for the stopped scan.
  std::optional<errors::Error> row_error;
  const int64_t t = store::UnixSeconds(now);
  auto scan = [&](const sqlite::Statement& row) -> errors::Status {
    auto s = ScanSanction(row);
    if (!s) {
      // The copy must come first, because the next line moves the error away.
      row_error = s.error();
      return errors::Fail(std::move(s.error()));
    }
    rows.push_back(std::move(*s));
    return {};
  };
  errors::Status status = conn_.ForEach(
      "SELECT " KV_TOOL_SANCTION_COLUMNS
      " FROM sanctions WHERE end_at >= ? AND start_at <= ? AND enforced = ? AND (? = '' OR "
      "origin = ?) ORDER BY end_at, id LIMIT ?",
      scan, t, t, enforced_, rule, rule, n > 0 ? n : kDefaultBans);
  if (!status) {
    if (row_error) return errors::FailWrap(std::move(*row_error), "store: list active");
    return errors::FailWrap(std::move(status.error()), "store: list active");
  }
  return rows;
}

// Shared by the cursor queries. column and condition are pasted into the SQL as text, so they must
// be fixed strings from the code; the cursor and limit are bound as values.
errors::Result<std::vector<store::Sanction>> ToolQueries::After(std::string_view prefix,
                                                                std::string_view column,
                                                                std::string_view condition,
                                                                TimeCursor after, int64_t n) {
  std::vector<store::Sanction> rows;
  std::optional<errors::Error> row_error;
  auto scan = [&](const sqlite::Statement& row) -> errors::Status {
    auto s = ScanSanction(row);
    if (!s) {
      row_error = s.error();
      return errors::Fail(std::move(s.error()));
    }
    rows.push_back(std::move(*s));
    return {};
  };
  const std::string c(column);
  // Compares time and id as a pair: after (100, 7) come (100, 8) and (101, 1), but not (100, 7)
  // again. The order uses the same pair, so a caller can continue from the last row of a batch cut
  // by the limit, even in the middle of a second.
  const std::string sql = "SELECT " KV_TOOL_SANCTION_COLUMNS " FROM sanctions WHERE (" + c +
                          ", id) > (?, ?) AND " + std::string(condition) + " ORDER BY " + c +
                          ", id LIMIT ?";
  errors::Status status = conn_.ForEach(sql, scan, after.at, after.id, n > 0 ? n : kDefaultFollow);
  if (!status) {
    if (row_error) return errors::FailWrap(std::move(*row_error), prefix);
    return errors::FailWrap(std::move(status.error()), prefix);
  }
  return rows;
}

errors::Result<std::vector<store::Sanction>> ToolQueries::HitsSince(TimeCursor after, int64_t n) {
  // Without the condition, a cursor at (0, 0) would also return rows whose hit time is 0, meaning
  // never hit.
  return After("store: hits since", "last_hit_at", "last_hit_at > 0", after, n);
}

errors::Result<std::vector<store::Sanction>> ToolQueries::ReportedSince(TimeCursor after,
                                                                        int64_t n) {
  // Rows with an empty report state have no outcome to show and are left out.
  return After("store: reported since", "report_at", "report_state <> ''", after, n);
}

// Counts the sanctions in force per bucket by the same time bounds as ListActive. Rows without a
// bucket are left out, and equal counts are ordered by bucket so the listing stays stable.
errors::Result<std::vector<BucketCount>> ToolQueries::TopBuckets(store::Time now, int64_t n) {
  std::vector<BucketCount> rows;
  const int64_t t = store::UnixSeconds(now);
  errors::Status status = conn_.ForEach(
      "SELECT bucket, COUNT(*) AS active FROM sanctions WHERE end_at >= ? AND start_at <= ? AND "
      "enforced = ? AND bucket <> '' GROUP BY bucket ORDER BY active DESC, bucket LIMIT ?",
      [&rows](const sqlite::Statement& row) {
        rows.push_back(BucketCount{row.ColumnText(0), row.ColumnInt64(1)});
      },
      t, t, enforced_, n > 0 ? n : kDefaultBuckets);
  // The row callback cannot fail, so there is no separate row error to prefer as in ListActive.
  if (!status) return errors::FailWrap(std::move(status.error()), "store: top buckets");
  return rows;
}

}  // namespace korvantile::tavrik
