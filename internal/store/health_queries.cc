// The health row and the statistics over sanctions.
#include <time.h>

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
// Ranges by their text: stored values are canonical, and a single address
// ends in /128, or in /32 without a colon.
#define KV_RANGE "NOT (value LIKE '%/128' OR (value LIKE '%/32' AND value NOT LIKE '%:%'))"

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
  auto json = EncodeHealth(health);
  if (!json) return errors::FailWrap(std::move(json.error()), "store: save health");
  auto written = Exec(
      "INSERT INTO health (id, updated_at, json) VALUES (1, ?, ?) ON CONFLICT (id) DO UPDATE "
      "SET updated_at = excluded.updated_at, json = excluded.json",
      UnixSeconds(at), *json);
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

errors::Result<struct Stats> Store::Stats(Time now) {
  const int64_t t = UnixSeconds(now);
  struct Stats stats;
  auto count = [&](std::string_view sql, std::string_view prefix,
                   auto... args) -> errors::Result<int64_t> {
    auto row = QueryRow(sql, args...);
    if (!row) return errors::FailWrap(std::move(row.error()), prefix);
    return row->has_value() ? (**row).Int64(0) : 0;
  };
  auto active =
      count("SELECT COUNT(*) FROM sanctions WHERE " KV_ACTIVE, "store: stats active", t, t, Enf());
  if (!active) return errors::Fail(std::move(active.error()));
  stats.active_total = *active;
  auto total = count("SELECT COUNT(*) FROM sanctions", "store: stats total");
  if (!total) return errors::Fail(std::move(total.error()));
  stats.historical_rows = *total;
  errors::Status by_origin = Query(
      "SELECT origin, COUNT(*) FROM sanctions WHERE " KV_ACTIVE " GROUP BY origin",
      [&stats](const sqlite::Statement& row) {
        stats.active_by_origin[row.ColumnText(0)] = row.ColumnInt64(1);
      },
      t, t, Enf());
  if (!by_origin) return errors::FailWrap(std::move(by_origin.error()), "store: stats by origin");
  auto ranges = count("SELECT COUNT(*) FROM sanctions WHERE " KV_ACTIVE " AND " KV_RANGE,
                      "store: stats ranges", t, t, Enf());
  if (!ranges) return errors::Fail(std::move(ranges.error()));
  stats.active_ranges = *ranges;
  stats.active_singles = stats.active_total - stats.active_ranges;
  auto bounds = QueryRow(
      "SELECT COALESCE(MIN(end_at), 0), COALESCE(MAX(end_at), 0) FROM sanctions WHERE " KV_ACTIVE,
      t, t, Enf());
  if (!bounds) return errors::FailWrap(std::move(bounds.error()), "store: stats bounds");
  if (bounds->has_value() && (**bounds).Int64(0) > 0) {
    stats.oldest_active_end = FromUnixSeconds((**bounds).Int64(0));
    stats.newest_active_end = FromUnixSeconds((**bounds).Int64(1));
  }
  return stats;
}

errors::Result<struct Activity> Store::Activity(Time now) {
  using std::chrono::hours;
  const Time since[] = {now - hours(1), now - hours(24), now - hours(24 * 7),
                        Midnight(now, Zone::kLocal), Midnight(now, Zone::kUTC)};
  int64_t counts[std::size(since)] = {};
  for (size_t i = 0; i < std::size(since); ++i) {
    auto row = QueryRow("SELECT COUNT(*) FROM sanctions WHERE start_at >= ? AND enforced = ?",
                        UnixSeconds(since[i]), Enf());
    if (!row) return errors::FailWrap(std::move(row.error()), "store: activity");
    counts[i] = row->has_value() ? (**row).Int64(0) : 0;
  }
  return store::Activity{counts[0], counts[1], counts[2], counts[3], counts[4]};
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
#undef KV_RANGE

}  // namespace korvantile::store
