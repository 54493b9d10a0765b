// The health row and the statistics over sanctions.
#include <time.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "internal/sqlite/statement.h"
#include "internal/store/health.h"
#include "internal/store/sanction_row.h"
#include "internal/store/stats.h"
#include "internal/store/store.h"

namespace korvantile::store {
namespace {

// A row is active at now when start_at <= now <= end_at; the view's flag
// is bound after the two times.
#define KV_ACTIVE "start_at <= ? AND end_at >= ? AND enforced = ?"

constexpr int64_t kSecondsPerDay = 86400;

// Floors toward minus infinity, so that days before 1970 start at their
// own midnight.
int64_t FloorDay(int64_t seconds) {
  int64_t day = seconds / kSecondsPerDay;
  if (seconds % kSecondsPerDay < 0) --day;
  return day * kSecondsPerDay;
}

}  // namespace

Time Midnight(Time t, Zone zone) {
  const int64_t s = UnixSeconds(t);
  if (zone == Zone::kUTC) return FromUnixSeconds(FloorDay(s));
  const time_t at = static_cast<time_t>(s);
  struct tm local {};
  if (localtime_r(&at, &local) == nullptr) return FromUnixSeconds(FloorDay(s));
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;  // whatever is in force at that midnight
  const time_t midnight = mktime(&local);
  if (midnight == static_cast<time_t>(-1)) return FromUnixSeconds(FloorDay(s));
  return FromUnixSeconds(static_cast<int64_t>(midnight));
}

errors::Status Store::SaveHealth(const struct Health& health, Time at) {
  auto json = health_encoder_.Encode(health);
  if (!json) return errors::FailWrap(std::move(json.error()), "store: save health");
  static constexpr std::string_view kUpsert =
      "INSERT INTO health (id, updated_at, json) VALUES (1, ?, ?) ON CONFLICT (id) DO UPDATE "
      "SET updated_at = excluded.updated_at, json = excluded.json";
  Settle();
  // With nothing written in the batch yet (an idle pass's), the row goes in
  // alone, its commit not waiting for the disk: the next row replaces it
  // within seconds, and the first commit of decisions syncs it with them.
  // A batch that holds writes takes it with them, synced as they are.
  if (!batch_ && held_.empty() && !read_only_ && db_ && (!ahead_ || ahead_->Idle())) {
    auto conn = db_->Acquire();
    if (!conn) return errors::FailWrap(std::move(conn.error()), "store: save health");
    if (auto st = (*conn)->ExecUnsynced(kUpsert, UnixSeconds(at), *json); !st) {
      return errors::FailWrap(std::move(st.error()), "store: save health");
    }
    return {};
  }
  auto written = Exec(kUpsert, UnixSeconds(at), *json);
  if (!written) return errors::FailWrap(std::move(written.error()), "store: save health");
  return {};
}

errors::Result<std::optional<struct Health>> Store::Health() {
  auto row = QueryRow("SELECT updated_at, json FROM health WHERE id = 1");
  if (!row) return errors::FailWrap(std::move(row.error()), "store: health");
  if (!row->has_value()) return std::optional<struct Health>();
  auto health = DecodeHealth((**row).Text(1));
  if (!health) return errors::FailWrap(std::move(health.error()), "store: health");
  health->updated_at = FromUnixSeconds((**row).Int64(0));
  return std::optional<struct Health>(std::move(*health));
}

errors::Result<bool> Store::ChangedSince(const Aggregates& counted) {
  if (counted.counted_at <= 0) return true;
  // By id, not by start: a ban's start is its pass's moment, which may lie
  // before the counts' while its row was written after them. A lift's
  // updated_at is the trigger's clock at the change ("lifted_by <> ''" is
  // the clause of sanctions_lifted).
  auto row = QueryRow(
      "SELECT EXISTS (SELECT 1 FROM sanctions WHERE id > ? AND enforced = ?) OR EXISTS (SELECT 1 "
      "FROM sanctions WHERE updated_at >= ? AND lifted_by <> '')",
      counted.counted_id, Enf(), counted.counted_change);
  if (!row) return errors::FailWrap(std::move(row.error()), "store: changed since");
  return row->has_value() && (**row).Int64(0) != 0;
}

errors::Result<struct Stats> Store::Stats(Time now) {
  const int64_t t = UnixSeconds(now);
  struct Stats stats;
  // One walk over the active rows, from the covering index sanctions_active,
  // gives the totals by origin and the bounds of their ends; counting each
  // origin here rather than in a GROUP BY spares SQLite a sort of every
  // active row for the few origins there are.
  int64_t oldest = 0, newest = 0;
  std::map<std::string, int64_t, std::less<>> by_origin;
  errors::Status walked = Query(
      "SELECT origin, end_at FROM sanctions WHERE " KV_ACTIVE,
      [&](const sqlite::Statement& row) {
        const std::string_view origin = row.ColumnTextView(0);
        auto it = by_origin.find(origin);
        if (it == by_origin.end()) it = by_origin.emplace(std::string(origin), 0).first;
        ++it->second;
        const int64_t end = row.ColumnInt64(1);
        if (stats.active_total++ == 0 || end < oldest) oldest = end;
        newest = std::max(newest, end);
      },
      t, t, Enf());
  if (!walked) return errors::FailWrap(std::move(walked.error()), "store: stats active");
  stats.active_by_origin.insert(by_origin.begin(), by_origin.end());
  if (stats.active_total > 0) {
    stats.oldest_active_end = FromUnixSeconds(oldest);
    stats.newest_active_end = FromUnixSeconds(newest);
  }
  auto count = [&](std::string_view sql, std::string_view prefix,
                   auto... args) -> errors::Result<int64_t> {
    auto row = QueryRow(sql, args...);
    if (!row) return errors::FailWrap(std::move(row.error()), prefix);
    return row->has_value() ? (**row).Int64(0) : 0;
  };
  // Rows are never deleted and ids are given in order from 1, so the highest
  // id is the number of rows, read from the end of the table rather than
  // by walking all of it.
  auto total = count("SELECT COALESCE(MAX(id), 0) FROM sanctions", "store: stats total");
  if (!total) return errors::Fail(std::move(total.error()));
  stats.historical_rows = *total;
  auto ranges = count("SELECT COUNT(*) FROM sanctions WHERE " KV_ACTIVE " AND " KV_RANGE,
                      "store: stats ranges", t, t, Enf());
  if (!ranges) return errors::Fail(std::move(ranges.error()));
  stats.active_ranges = *ranges;
  stats.active_singles = stats.active_total - stats.active_ranges;
  return stats;
}

errors::Result<struct Activity> Store::Activity(Time now) {
  using std::chrono::hours;
  const int64_t since[] = {
      UnixSeconds(now - hours(1)), UnixSeconds(now - hours(24)), UnixSeconds(now - hours(24 * 7)),
      UnixSeconds(Midnight(now, Zone::kLocal)), UnixSeconds(Midnight(now, Zone::kUTC))};
  // One walk over the rows of the widest window counts all five.
  const int64_t widest = *std::min_element(std::begin(since), std::end(since));
  auto row = QueryRow(
      "SELECT COALESCE(SUM(start_at >= ?), 0), COALESCE(SUM(start_at >= ?), 0), "
      "COALESCE(SUM(start_at >= ?), 0), COALESCE(SUM(start_at >= ?), 0), "
      "COALESCE(SUM(start_at >= ?), 0) FROM sanctions WHERE start_at >= ? AND enforced = ?",
      since[0], since[1], since[2], since[3], since[4], widest, Enf());
  if (!row) return errors::FailWrap(std::move(row.error()), "store: activity");
  if (!row->has_value()) return store::Activity{};
  const sqlite::Row& r = **row;
  return store::Activity{r.Int64(0), r.Int64(1), r.Int64(2), r.Int64(3), r.Int64(4)};
}

errors::Result<LoadAvg> Store::UnbanLoadAvg(Time now) {
  constexpr int kMinutes[] = {1, 5, 15};
  LoadAvg load{};
  for (size_t i = 0; i < load.size(); ++i) {
    const int64_t from = UnixSeconds(now) - int64_t{60} * kMinutes[i];
    auto row =
        QueryRow("SELECT COUNT(*) FROM sanctions WHERE end_at > ? AND end_at <= ? AND enforced = ?",
                 from, UnixSeconds(now), Enf());
    if (!row) return errors::FailWrap(std::move(row.error()), "store: unban loadavg");
    load[i] = static_cast<double>(row->has_value() ? (**row).Int64(0) : 0) / kMinutes[i];
  }
  return load;
}

#undef KV_ACTIVE

}  // namespace korvantile::store
