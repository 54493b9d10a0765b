// The queries over the sanctions table.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#include "internal/netaddr/prefix.h"
#include "internal/sqlite/statement.h"
#include "internal/store/ports.h"
#include "internal/store/sanction_row.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/text/quote.h"

namespace korvantile::store {
namespace {

// SanctionsAfter's page size when the caller names none.
constexpr int kDefaultPage = 200;

// Bans (what ScanBan reads) that a query gives, read through a connection of
// the pool, never through a batch: safe beside the view's owner.
template <sqlite::Bindable... Args>
errors::Result<std::vector<Sanction>> PoolBans(sqlite::Pool* db, std::string_view prefix,
                                               std::string_view sql, const Args&... args) {
  if (db == nullptr) return errors::Fail(fmt::format("{}: the view is closed", prefix));
  auto conn = db->Acquire();
  if (!conn) return errors::FailWrap(std::move(conn.error()), prefix);
  // ban_only makes the collector read through ScanBan, so the SQL handed in must select
  // KV_BAN_COLUMNS from column 0 on.
  SanctionCollector collect{.ban_only = true};
  errors::Status status = (*conn)->ForEach(
      sql, [&collect](const sqlite::Statement& row) { return collect(row); }, args...);
  return collect.Finish(std::move(status), prefix);
}

}  // namespace

template <sqlite::Bindable... Args>
errors::Result<std::vector<Sanction>> Store::QuerySanctions(std::string_view prefix,
                                                            std::string_view sql,
                                                            const Args&... args) {
  SanctionCollector collect;
  errors::Status status = Query(
      sql, [&collect](const sqlite::Statement& row) { return collect(row); }, args...);
  return collect.Finish(std::move(status), prefix);
}

// Picks the new row's id itself and returns it. s.id is not read, nor are the report outcome and
// the lift fields, which the INSERT leaves to the table's defaults.
errors::Result<int64_t> Store::AddSanction(const Sanction& s) {
  constexpr std::string_view kPrefix = "store: add sanction";
  auto value = Canonical(s.value);
  if (!value) return errors::FailWrap(std::move(value.error()), kPrefix);
  const std::string text = value->ToString();
  errors::Error refused;
  // A second try only when the id was taken by another view's row.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto id = NextSanctionID();
    if (!id) return errors::FailWrap(std::move(id.error()), kPrefix);
    // The bindings must follow the order of the column list. An unset last_hit is written as 0,
    // which OptionalTime reads back as Time{}.
    auto written = ExecMaybeAhead(
        Ahead::kAlone,
        "INSERT INTO sanctions (id, value, ports, origin, start_at, end_at, enforced, bucket, "
        "report_comment, report_categories, hits, last_hit_at, threshold, need, prior) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        *id, text, FormatPorts(s.ports), s.origin, UnixSeconds(s.start),
        UnixSeconds(s.end), s.enforced ? 1 : 0, BucketOf(*value), s.report_comment,
        s.report_categories, s.hits, s.last_hit == Time{} ? 0 : UnixSeconds(s.last_hit),
        s.threshold, s.need, s.prior);
    if (written) {
      fresh_sanction_id_ = *id;
      if (values_) values_->Add(text);
      return *id;
    }
    // Kept beyond the loop for the return below. Only kInvalid earns another id; a different code
    // ends the loop at once, and a second kInvalid ends it by the count.
    refused = std::move(written.error());
    if (!refused.Is(errors::Code::kInvalid)) break;
    next_sanction_id_ = 0;  // read the file's highest id again
  }
  return errors::FailWrap(std::move(refused), kPrefix);
}

// Replaces the end and the whole port list, so passing no ports clears the stored ones, while an
// empty origin keeps the stored origin.
errors::Status Store::UpdateSanction(int64_t id, Time end, const std::vector<uint16_t>& ports,
                                     std::string_view origin) {
  auto written = origin.empty()
                     ? Exec("UPDATE sanctions SET end_at = ?, ports = ? WHERE id = ?",
                            UnixSeconds(end), FormatPorts(ports), id)
                     : Exec("UPDATE sanctions SET end_at = ?, ports = ?, origin = ? WHERE id = ?",
                            UnixSeconds(end), FormatPorts(ports), origin, id);
  if (!written) return errors::FailWrap(std::move(written.error()), "store: update sanction");
  return {};
}

// Lifts a ban by moving its end back, and only if the stored end is later than at: a ban ending at
// 400 is untouched by a lift at 400 or 500, while one at 250 makes it end at 250. Success is
// returned either way.
errors::Status Store::EndSanction(int64_t id, Time at, std::string_view lifted_by,
                                  std::string_view reason) {
  auto written = Exec(
      "UPDATE sanctions SET end_at = ?, lifted_by = ?, lift_reason = ? WHERE id = ? AND end_at > ?",
      UnixSeconds(at), lifted_by, reason, id, UnixSeconds(at));
  if (!written) return errors::FailWrap(std::move(written.error()), "store: end sanction");
  return {};
}

// The sum is made inside the UPDATE, so no earlier read is needed: 3 hits and then 2 on a row with
// 0 give 5. last_hit_at takes the time of the latest call.
errors::Status Store::NoteHits(int64_t id, int64_t count, Time at) {
  auto written = Exec("UPDATE sanctions SET hits = hits + ?, last_hit_at = ? WHERE id = ?", count,
                      UnixSeconds(at), id);
  if (!written) return errors::FailWrap(std::move(written.error()), "store: note hits");
  return {};
}

errors::Result<std::optional<Sanction>> Store::ActiveSanctionFor(std::string_view value, Time now) {
  // A flood's new offender, once the decider's memory of bans is full, is
  // answered without a read, and without waiting for the writes ahead.
  if (NeverSanctioned(value)) return std::nullopt;
  // Of rows ending in the same second the newest wins, so repeated reads
  // agree: the row no other active row of the value beats. Not by ORDER BY:
  // a sort of even a row or two made SQLite open a temporary tree, which
  // cost a flood's new offender a millisecond once the decider's memory of
  // bans was full.
  std::optional<Sanction> found;
  // ?1 and ?2 are reused by the inner SELECT, so two bindings serve both. With active rows 1 and 2
  // ending at 1500 and row 3 at 1200, row 2 beats row 1 by id and both beat row 3 by end, which
  // leaves row 2. Ids are unique, so at most one row comes back.
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS
      " FROM sanctions s WHERE value = ?1 AND end_at >= ?2 AND start_at <= ?2 AND enforced = 1"
      " AND NOT EXISTS (SELECT 1 FROM sanctions o WHERE o.value = ?1 AND o.end_at >= ?2 AND"
      " o.start_at <= ?2 AND o.enforced = 1 AND (o.end_at > s.end_at OR (o.end_at = s.end_at"
      " AND o.id > s.id)))",
      [&found](const sqlite::Statement& row) -> errors::Status {
        auto s = ScanSanction(row);
        if (!s) return errors::Fail(std::move(s.error()));
        found = std::move(*s);
        return {};
      },
      value, UnixSeconds(now));
  // The decider names the value it asked for, for a bad row as for a failed query.
  if (!status)
    return errors::FailWrap(std::move(status.error()),
                            "store: active sanction for " + std::string(value));
  return found;
}

// The order is the one ActiveSanctionFor chooses by, latest end and then highest id, so the first
// row here is the row it returns.
errors::Result<std::vector<Sanction>> Store::ActiveSanctionsFor(std::string_view value, Time now) {
  return QuerySanctions(
      "store: active sanctions for " + std::string(value),
      "SELECT " KV_SANCTION_COLUMNS
      " FROM sanctions WHERE value = ? AND end_at >= ? AND start_at <= ? AND enforced = 1"
      " ORDER BY end_at DESC, id DESC",
      value, UnixSeconds(now), UnixSeconds(now));
}

// Pages by id: the caller passes the last id it got as after_id and starts with 0. limit goes to
// SQLite as given, without SanctionsAfter's default, so 0 yields no rows and a negative one sets
// no bound.
errors::Result<std::vector<Sanction>> Store::ActiveSanctionsAfterPool(Time now, int64_t after_id,
                                                                      int limit) {
  return PoolBans(db_.get(), "store: active sanctions page",
                  "SELECT " KV_BAN_COLUMNS
                  " FROM sanctions WHERE id > ? AND end_at >= ? AND start_at <= ? AND enforced = 1 "
                  "ORDER BY id LIMIT ?",
                  after_id, UnixSeconds(now), UnixSeconds(now), limit);
}

errors::Result<std::vector<Sanction>> Store::ActiveSanctionsForPool(std::string_view value,
                                                                    Time now) {
  return PoolBans(db_.get(), "store: active sanctions of a value",
                  "SELECT " KV_BAN_COLUMNS
                  " FROM sanctions WHERE value = ? AND end_at >= ? AND start_at <= ? AND enforced = 1 "
                  "ORDER BY id",
                  value, UnixSeconds(now), UnixSeconds(now));
}

errors::Result<int64_t> Store::SanctionCountSince(std::string_view value, Time since) {
  // A value never sanctioned has nothing to count, and the writes run
  // ahead need not be waited for.
  if (NeverSanctioned(value)) return 0;
  // Counts enforced, unlifted bans that began after the latest lift's end. With bans starting at
  // 100, 300, 500 and 900 and a lifted one that ended at 800, only the start at 900 is later than
  // 800, so the count is 1. COALESCE puts 0 in place of a missing lift; a comparison with NULL
  // would count nothing.
  auto row = QueryRow(
      "SELECT COUNT(*) FROM sanctions WHERE value = ? AND end_at >= ? AND enforced = 1 AND "
      "lifted_by = '' AND "
      "start_at > COALESCE((SELECT MAX(end_at) FROM sanctions WHERE value = ? AND lifted_by <> "
      "''), 0)",
      value, UnixSeconds(since), value);
  if (!row) return errors::FailWrap(std::move(row.error()), "store: sanction count");
  return row->has_value() ? (**row).Int64(0) : 0;
}

// Reads rows in whatever state, ended or not enforced included, by ascending id. The SQL adds
// report_categories right after the twenty shared columns, which is where categories = true makes
// the collector look.
errors::Result<std::vector<Sanction>> Store::SanctionsAfter(int64_t after_id, int limit) {
  SanctionCollector collect{.categories = true};
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS ", report_categories FROM sanctions WHERE id > ? ORDER BY id "
      "LIMIT ?",
      [&collect](const sqlite::Statement& row) { return collect(row); }, after_id,
      limit <= 0 ? kDefaultPage : limit);
  return collect.Finish(std::move(status), "store: sanctions after");
}

errors::Result<std::vector<Sanction>> Store::SanctionsForValue(std::string_view value) {
  return QuerySanctions("store: sanctions for value",
                        "SELECT " KV_SANCTION_COLUMNS
                        " FROM sanctions WHERE value = ? ORDER BY start_at DESC, id DESC",
                        value);
}

// SQL narrows the rows to ranges active now, and containment is tested in memory afterwards. Enf()
// gives the enforced flag that suits the view. A range whose value does not parse fails the whole
// lookup, whether or not it could cover the address.
errors::Result<std::vector<Sanction>> Store::RangesCovering(netaddr::Addr address, Time now) {
  auto rows = QuerySanctions(
      "store: ranges covering",
      "SELECT " KV_SANCTION_COLUMNS
      " FROM sanctions WHERE end_at >= ? AND start_at <= ? AND enforced = ? AND " KV_RANGE,
      UnixSeconds(now), UnixSeconds(now), Enf());
  if (!rows) return rows;
  // Stored IPv4 values are plain IPv4, so a mapped address is looked up as one.
  const netaddr::Addr addr = address.Unmap();
  std::erase_if(*rows, [&addr](const Sanction& s) { return !s.value.Contains(addr); });
  return rows;
}

errors::Result<std::vector<Sanction>> Store::SanctionsCovering(const netaddr::Prefix& value) {
  auto canonical = Canonical(value);
  if (!canonical) return errors::FailWrap(std::move(canonical.error()), "store: sanctions covering");
  std::vector<Sanction> out;
  for (int bits = canonical->bits(); bits >= 0; --bits) {
    const netaddr::Prefix p = netaddr::Prefix::Make(canonical->addr(), bits).Masked();
    auto rows = SanctionsForValue(p.ToString());
    if (!rows) return rows;
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
  }
  std::stable_sort(out.begin(), out.end(), [](const Sanction& a, const Sanction& b) {
    return a.start != b.start ? a.start > b.start : a.id > b.id;
  });
  return out;
}

errors::Result<Within> Store::SanctionsWithin(const netaddr::Prefix& range, size_t shown,
                                              std::optional<Time> active_at) {
  constexpr std::string_view kPrefix = "store: sanctions within";
  auto canonical = Canonical(range);
  if (!canonical) return errors::FailWrap(std::move(canonical.error()), kPrefix);
  const int64_t t = active_at ? UnixSeconds(*active_at) : 0;
  // Each match as its start and id, the order the newest are taken in.
  std::vector<std::pair<int64_t, int64_t>> found;
  const auto take = [&](const sqlite::Statement& row) {
    // The text spans only narrow the read, so containment is decided here. A value as wide as the
    // range, the range itself included, is not inside it. A stored text that does not parse is
    // passed over, where the list queries fail.
    auto value = netaddr::Prefix::Parse(row.ColumnTextView(1));
    if (!value || value->bits() <= canonical->bits() || !canonical->Contains(value->addr()) ||
        value->addr().Is4() != canonical->addr().Is4()) {
      return;
    }
    const int64_t start = row.ColumnInt64(2);
    if (active_at && (start > t || row.ColumnInt64(3) < t || row.ColumnInt64(4) != Enf())) return;
    found.emplace_back(start, row.ColumnInt64(0));
  };
  // An empty optional means the whole table must be read. Spans are half open, from first up to
  // but not including second, and must not overlap, since take would count a row met twice as two.
  const std::optional<std::vector<TextSpan>> spans = TextSpansWithin(*canonical);
  errors::Status read;
  if (!spans) {
    read = Query("SELECT id, value, start_at, end_at, enforced FROM sanctions", take);
  } else {
    for (const TextSpan& span : *spans) {
      read = Query(
          "SELECT id, value, start_at, end_at, enforced FROM sanctions WHERE value >= ? AND "
          "value < ?",
          take, span.first, span.second);
      if (!read) break;
    }
  }
  if (!read) return errors::FailWrap(std::move(read.error()), kPrefix);
  Within within;
  within.total = static_cast<int64_t>(found.size());
  const size_t n = std::min(shown, found.size());
  // Pairs compare by start and then id, so greater puts the newest first; beyond the first n the
  // order is unspecified and unused.
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), found.end(),
                    std::greater<>());
  for (size_t i = 0; i < n; ++i) {
    auto row = QuerySanctions(kPrefix, "SELECT " KV_SANCTION_COLUMNS " FROM sanctions WHERE id = ?",
                              found[i].second);
    if (!row) return std::unexpected(std::move(row.error()));
    std::move(row->begin(), row->end(), std::back_inserter(within.shown));
  }
  return within;
}

// On an empty table MAX gives NULL, which COALESCE turns into 0.
errors::Result<int64_t> Store::LastSanctionID() {
  auto row = QueryRow("SELECT COALESCE(MAX(id), 0) FROM sanctions");
  if (!row) return errors::FailWrap(std::move(row.error()), "store: last sanction id");
  return row->has_value() ? (**row).Int64(0) : 0;
}

}  // namespace korvantile::store
