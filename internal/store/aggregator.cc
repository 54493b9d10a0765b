/*
 * Brings the sanction counts up to a given time, either by recounting through the store's own
 * queries or by adding and subtracting the rows that crossed a boundary since the last
 * computation. Next and Forward differ in when they ask Compute for a full count; Compute
 * otherwise tries Step and falls back to Anchor. Both fill a local Aggregates and assign the
 * members after their last query has succeeded, so an error leaves the previous state whole.
 * Counted then stamps the result with what Resume needs to go on from it.
 */
#include "internal/store/aggregator.h"

#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "internal/sqlite/statement.h"
#include "internal/store/sanction_value.h"
#include "internal/store/stats.h"

namespace korvantile::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// A full computation at least this often, whatever the steps found.
constexpr auto kAnchorEvery = hours(1);
// The windows of new_1m, new_5m, new_15m, new_1h, new_24h and new_7d, in
// that order.
constexpr std::array<std::chrono::seconds, 6> kWindows = {
    minutes(1), minutes(5), minutes(15), hours(1), hours(24), hours(24 * 7)};

// The pointers go in the order of kWindows, since callers pair the two by index; they point into
// agg and must not outlive it.
std::array<int64_t*, 6> WindowCounts(Aggregates& agg) {
  return {&agg.new_1m, &agg.new_5m, &agg.new_15m, &agg.new_1h, &agg.new_24h, &agg.new_7d};
}

// Commits the batch Next opened, on every way out; a read commits nothing,
// so its outcome does not matter.
class BatchScope {
 public:
  // Inside a batch that is already open nothing is begun, and the commit is left to whoever began
  // it. A failed Begin also leaves opened_ false, and the reads go on without a batch.
  explicit BatchScope(Store& s) : s_(s), opened_(!s.InBatch() && s.Begin().has_value()) {}
  ~BatchScope() {
    if (opened_) (void)s_.Commit();
  }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

 private:
  Store& s_;
  bool opened_;
};

}  // namespace

const errors::Error& Aggregator::NegativeDelta() {
  static const errors::Error kErr("aggregates: a delta went negative", errors::Code::kInvalid);
  return kErr;
}

bool Aggregator::IsNegativeDelta(const errors::Error& err) {
  return err.cause() == nullptr && err.message() == NegativeDelta().message();
}

errors::Result<Aggregator::Outcome> Aggregator::Next(Time now) {
  // The hour runs from the last anchor, not the last step: anchored at 20:00:00, a call at
  // 20:59:59 steps and one at 21:00:00 anchors. A clock set back anchors too, since a step can
  // only move forward.
  return Compute(now, at_ == Time{} || now < at_ || now >= anchored_ + kAnchorEvery);
}

void Aggregator::Resume(const Aggregates& counted) {
  agg_ = counted;
  if (counted.counted_at <= 0) {
    at_ = anchored_ = Time{};
    return;
  }
  // The given time also stands in for the last anchor, so Next anchors an hour after it. The
  // midnights come from that time, not from the present, so that Step notices a day change since.
  at_ = anchored_ = FromUnixSeconds(counted.counted_at);
  max_id_ = counted.counted_id;
  change_ = counted.counted_change;
  today_ = UnixSeconds(Midnight(at_, Zone::kLocal));
  today_utc_ = UnixSeconds(Midnight(at_, Zone::kUTC));
}

errors::Result<Aggregator::Outcome> Aggregator::Forward(Time now) {
  return Compute(now, at_ == Time{} || now < at_, /*behind=*/true);
}

errors::Result<Aggregator::Outcome> Aggregator::Compute(Time now, bool full, bool behind) {
  BatchScope batch(s_);
  // The latest change the counts see, read in the same snapshot.
  auto change = s_.QueryRow("SELECT COALESCE(MAX(updated_at), 0) FROM sanctions");
  if (!change) return errors::FailWrap(std::move(change.error()), "store: aggregates");
  const int64_t counted_change = change->has_value() ? (**change).Int64(0) : 0;
  if (!full && behind) {
    auto lifted = LiftedBehind();
    if (!lifted) return errors::Fail(std::move(lifted.error()));
    full = *lifted;
  }
  if (!full) {
    errors::Status stepped = Step(now);
    if (stepped) return Counted(now, counted_change, false);
    // Only a negative count falls through to the anchor; a failed query is returned. Step has
    // changed no member in either case.
    if (!IsNegativeDelta(stepped.error())) return errors::Fail(std::move(stepped.error()));
  }
  if (errors::Status anchored = Anchor(now); !anchored) {
    return errors::Fail(std::move(anchored.error()));
  }
  return Counted(now, counted_change, true);
}

Aggregator::Outcome Aggregator::Counted(Time now, int64_t change, bool full) {
  change_ = change;
  agg_.counted_at = UnixSeconds(now);
  agg_.counted_id = max_id_;
  agg_.counted_change = change;
  return Outcome{agg_, full};
}

errors::Result<bool> Aggregator::LiftedBehind() {
  const int64_t prev = UnixSeconds(at_);
  // Takes >= so that a change in the same second as the latest one seen is not missed; at worst a
  // lift already counted costs an extra anchor. Example: counts taken at 1000 include a ban ending
  // at 5000, which is then lifted with end 990. Step subtracts ends from 1000 on and would keep
  // it; end_at < 1000 finds it here.
  auto row = s_.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM sanctions WHERE updated_at >= ? AND lifted_by <> '' AND "
      "end_at < ? AND start_at <= ? AND id <= ? AND enforced = ?)",
      change_, prev, prev, max_id_, s_.Enf());
  if (!row) return errors::FailWrap(std::move(row.error()), "store: aggregates lifts");
  return row->has_value() && (**row).Int64(0) != 0;
}

errors::Status Aggregator::Anchor(Time now) {
  auto max_id = s_.QueryRow("SELECT COALESCE(MAX(id), 0) FROM sanctions");
  if (!max_id) return errors::FailWrap(std::move(max_id.error()), "store: aggregates");
  auto stats = s_.Stats(now);
  if (!stats) return errors::Fail(std::move(stats.error()));
  auto activity = s_.Activity(now);
  if (!activity) return errors::Fail(std::move(activity.error()));
  auto load = s_.UnbanLoadAvg(now);
  if (!load) return errors::Fail(std::move(load.error()));
  auto bans = s_.BanLoadAvg(now);
  if (!bans) return errors::Fail(std::move(bans.error()));

  Aggregates agg;
  agg.active_total = stats->active_total;
  agg.active_ranges = stats->active_ranges;
  agg.historical_rows = stats->historical_rows;
  agg.by_origin = std::move(stats->active_by_origin);
  agg.new_1h = activity->last_hour;
  agg.new_24h = activity->last_24h;
  agg.new_7d = activity->last_7d;
  agg.new_today = activity->today;
  agg.new_today_utc = activity->today_utc;
  // The rates back to the counts they were taken from, 1, 5 and 15 minutes.
  agg.new_1m = std::llround((*bans)[0]);
  // Rounded, not truncated: 7 bans in 15 minutes are a rate near 0.4667, and that times 15 can
  // fall just short of 7.
  agg.new_5m = std::llround((*bans)[1] * 5);
  agg.new_15m = std::llround((*bans)[2] * 15);
  agg.unban_load = *load;
  agg_ = std::move(agg);
  max_id_ = max_id->has_value() ? (**max_id).Int64(0) : 0;
  at_ = now;
  anchored_ = now;
  today_ = UnixSeconds(Midnight(now, Zone::kLocal));
  today_utc_ = UnixSeconds(Midnight(now, Zone::kUTC));
  return {};
}

errors::Status Aggregator::Step(Time now) {
  const int64_t t = UnixSeconds(now);
  const int64_t prev = UnixSeconds(at_);
  const int enf = s_.Enf();
  Aggregates agg = agg_;

  // The old max_id_ splits the work: rows above it are judged against now alone, rows up to it are
  // only subtracted. No row is counted on both sides in one step.
  auto max_row = s_.QueryRow("SELECT COALESCE(MAX(id), 0) FROM sanctions");
  if (!max_row) return errors::FailWrap(std::move(max_row.error()), "store: aggregates");
  const int64_t new_max = max_row->has_value() ? (**max_row).Int64(0) : 0;

  // Arrivals: every row stored since the last computation.
  errors::Status arrivals = s_.Query(
      "SELECT origin, value, start_at, end_at, enforced FROM sanctions WHERE id > ? AND id <= ?",
      [&](const sqlite::Statement& row) {
        ++agg.historical_rows;
        // historical_rows takes in both flags, the other counts only the view's.
        if (row.ColumnInt64(4) != enf) return;
        const int64_t start = row.ColumnInt64(2);
        if (start <= t && t <= row.ColumnInt64(3)) {
          ++agg.active_total;
          ++agg.by_origin[row.ColumnText(0)];
          if (IsRange(row.ColumnTextView(1))) ++agg.active_ranges;
        }
        auto counts = WindowCounts(agg);
        for (size_t i = 0; i < kWindows.size(); ++i) {
          if (start >= t - kWindows[i].count()) ++*counts[i];
        }
        if (start >= today_) ++agg.new_today;
        if (start >= today_utc_) ++agg.new_today_utc;
      },
      max_id_, new_max);
  if (!arrivals) return errors::FailWrap(std::move(arrivals.error()), "store: aggregates arrivals");

  // Departures: bans active at the last computation that are over now.
  errors::Status departures = s_.Query(
      "SELECT origin, value FROM sanctions WHERE enforced = ? AND end_at >= ? AND end_at < ? "
      "AND start_at <= ? AND id <= ?",
      [&](const sqlite::Statement& row) {
        --agg.active_total;
        auto origin = agg.by_origin.find(row.ColumnText(0));
        // An origin with no active ban left is removed, so that the map matches that of a full
        // count.
        if (origin != agg.by_origin.end() && --origin->second < 1) agg.by_origin.erase(origin);
        if (IsRange(row.ColumnTextView(1))) --agg.active_ranges;
      },
      enf, prev, t, prev, max_id_);
  if (!departures) {
    return errors::FailWrap(std::move(departures.error()), "store: aggregates departures");
  }

  // Rows that slid out of each window since the last computation.
  auto counts = WindowCounts(agg);
  for (size_t i = 0; i < kWindows.size(); ++i) {
    const int64_t w = kWindows[i].count();
    // With prev 100 and t 130 the lower edge of the one-minute window moves from 40 to 70, so
    // starts from 40 to 69 leave it.
    auto left = s_.QueryRow(
        "SELECT COUNT(*) FROM sanctions WHERE enforced = ? AND start_at >= ? AND start_at < ? "
        "AND id <= ?",
        enf, prev - w, t - w, max_id_);
    if (!left) return errors::FailWrap(std::move(left.error()), "store: aggregates windows");
    *counts[i] -= left->has_value() ? (**left).Int64(0) : 0;
  }

  // A new day counts its rows afresh.
  const int64_t midnights[] = {UnixSeconds(Midnight(now, Zone::kLocal)),
                               UnixSeconds(Midnight(now, Zone::kUTC))};
  const int64_t previous[] = {today_, today_utc_};
  int64_t* today_counts[] = {&agg.new_today, &agg.new_today_utc};
  for (size_t i = 0; i < std::size(midnights); ++i) {
    if (midnights[i] == previous[i]) continue;
    // There is no id limit here: the count takes in the arrivals and overwrites what they added
    // above.
    auto since = s_.QueryRow("SELECT COUNT(*) FROM sanctions WHERE enforced = ? AND start_at >= ?",
                             enf, midnights[i]);
    if (!since) return errors::FailWrap(std::move(since.error()), "store: aggregates today");
    *today_counts[i] = since->has_value() ? (**since).Int64(0) : 0;
  }

  auto load = s_.UnbanLoadAvg(now);
  if (!load) return errors::Fail(std::move(load.error()));
  agg.unban_load = *load;

  // Checked before agg_ is replaced, so the anchor that follows finds the old state.
  // historical_rows is left out because a step only raises it.
  for (int64_t count : {agg.active_total, agg.active_ranges, agg.new_1m, agg.new_5m, agg.new_15m,
                        agg.new_1h, agg.new_24h, agg.new_7d, agg.new_today, agg.new_today_utc}) {
    if (count < 0) return errors::Fail(NegativeDelta());
  }
  agg_ = std::move(agg);
  max_id_ = new_max;
  at_ = now;
  today_ = midnights[0];
  today_utc_ = midnights[1];
  return {};
}

}  // namespace korvantile::store
