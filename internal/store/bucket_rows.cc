#include "internal/store/bucket_rows.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "internal/sqlite/transaction.h"
#include "internal/store/schema.h"

namespace korvantile::store {
namespace {

// The tail, by the table's own order (NOT INDEXED, where the planner took
// the walk of every row with a bucket), read once for the fold: its rows
// are counted here, where a grouped INSERT and a count of its own read it
// twice and sorted it through a temporary tree, the largest cost of a
// flood's commit on the main thread.
constexpr std::string_view kTail =
    "SELECT id, bucket, enforced FROM sanctions NOT INDEXED WHERE id > ?";
constexpr std::string_view kUpto = "SELECT " KV_BUCKET_ROWS_UPTO;
constexpr std::string_view kAddRows =
    "INSERT INTO bucket_rows (bucket, enforced, total) VALUES (?, ?, ?) "
    "ON CONFLICT (bucket, enforced) DO UPDATE SET total = total + excluded.total";
constexpr std::string_view kAddSeen =
    "INSERT INTO meta (key, value) VALUES ('bucket_rows_seen', ?) "
    "ON CONFLICT (key) DO UPDATE SET value = CAST(value AS INTEGER) + excluded.value";
constexpr std::string_view kSetUpto =
    "INSERT INTO meta (key, value) VALUES ('bucket_rows_upto', ?) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";
// Networks counted in memory before their counts are added: a first fold
// of a large file adds them a piece at a time, in bounded memory.
constexpr size_t kFoldPiece = 4096;

// The tail's rows since the counts' id: how many, the highest id, and the
// rows of each network and flag not added yet.
struct Tally {
  int64_t rows = 0;
  int64_t upto = 0;
  // By flag, then network.
  std::map<int64_t, std::map<std::string, int64_t, std::less<>>> networks;
  size_t pending = 0;  // networks held in networks
};

errors::Status AddNetworks(sqlite::Connection& conn, Tally& tally) {
  for (const auto& [enforced, totals] : tally.networks) {
    for (const auto& [bucket, total] : totals) {
      if (auto s = conn.Exec(kAddRows, bucket, enforced, total); !s) return s;
    }
  }
  tally.networks.clear();
  tally.pending = 0;
  return {};
}

errors::Status Fold(sqlite::Connection& conn) {
  auto upto = conn.QueryInt64(kUpto);
  if (!upto) return errors::Fail(std::move(upto.error()));
  Tally tally;
  errors::Status read = conn.ForEach(
      kTail,
      [&](const sqlite::Statement& row) -> errors::Status {
        const int64_t id = row.ColumnInt64(0);
        tally.upto = ++tally.rows == 1 ? id : std::max(tally.upto, id);
        const std::string_view bucket = row.ColumnTextView(1);
        if (bucket.empty()) return {};
        auto& totals = tally.networks[row.ColumnInt64(2)];
        auto it = totals.find(bucket);
        if (it == totals.end()) {
          it = totals.emplace(std::string(bucket), 0).first;
          ++tally.pending;
        }
        ++it->second;
        return tally.pending >= kFoldPiece ? AddNetworks(conn, tally) : errors::Status();
      },
      *upto);
  if (!read) return read;
  if (auto s = AddNetworks(conn, tally); !s) return s;
  // Neither meta key moves for an empty tail: a commit without new
  // sanctions changes no page for them.
  if (tally.rows == 0) return {};
  if (auto s = conn.Exec(kAddSeen, tally.rows); !s) return s;
  return conn.Exec(kSetUpto, tally.upto);
}

// Tail rows a reader counts itself before it scans instead: a fold behind
// by this much is an agent that has not committed for a while, or none.
constexpr int64_t kMaxTail = 65'536;
// Networks whose active bans are counted before the walk gives up for a
// scan of every row: a long history whose busiest networks are long gone.
// A count costs about what its network holds in force, so the walk stays
// well below the scan's cost at a million rows.
constexpr int64_t kMaxCounted = 4096;

// What the counts stand for: the rows up to their id, and how many.
struct Mark {
  int64_t upto = 0;
  int64_t seen = 0;
};

// The counts' mark, or nullopt before the first fold.
errors::Result<std::optional<Mark>> MarkOf(sqlite::Connection& conn) {
  auto row = conn.QueryOne(
      "SELECT CAST(u.value AS INTEGER), CAST(s.value AS INTEGER) FROM meta u, meta s "
      "WHERE u.key = 'bucket_rows_upto' AND s.key = 'bucket_rows_seen'");
  if (!row) return errors::Fail(std::move(row.error()));
  if (!row->has_value()) return std::optional<Mark>();
  return std::optional<Mark>(Mark{(**row).Int64(0), (**row).Int64(1)});
}

// Whether the rows up to the mark are the rows it has seen, with `tail`
// rows after it: none stored below the id since, none gone unseen. The
// count of the whole table reads its smallest index, without a row.
errors::Result<bool> Agree(sqlite::Connection& conn, const Mark& mark, int64_t tail) {
  auto rows = conn.QueryInt64("SELECT COUNT(*) FROM sanctions");
  if (!rows) return errors::Fail(std::move(rows.error()));
  return *rows - tail == mark.seen;
}

// Whether `b` comes before every bucket of at most `total` rows from
// `bucket` on in the walk's order, whose active bans cannot outnumber
// their rows.
bool Beats(const BucketCount& b, int64_t total, std::string_view bucket) {
  return b.active > total || (b.active == total && b.bucket < bucket);
}

// The best `limit` buckets by active bans, most first, then by text.
class Best {
 public:
  explicit Best(int64_t limit) : limit_(limit) {}
  bool full() const { return static_cast<int64_t>(list_.size()) == limit_; }
  const BucketCount& last() const { return list_.back(); }
  void Add(BucketCount found) {
    auto at = std::upper_bound(
        list_.begin(), list_.end(), found, [](const BucketCount& a, const BucketCount& b) {
          return a.active > b.active || (a.active == b.active && a.bucket < b.bucket);
        });
    list_.insert(at, std::move(found));
    if (static_cast<int64_t>(list_.size()) > limit_) list_.pop_back();
  }
  std::vector<BucketCount> Take() { return std::move(list_); }

 private:
  int64_t limit_;
  std::vector<BucketCount> list_;
};

// Counts the bans of `bucket` active at t and adds the network when it
// holds any.
errors::Status CountInto(sqlite::Connection& conn, std::string_view bucket, int64_t t, int enforced,
                         Best& best) {
  // "bucket <> ''" lets the count use sanctions_buckets.
  auto active = conn.QueryInt64(
      "SELECT COUNT(*) FROM sanctions WHERE bucket = ? AND bucket <> '' AND end_at >= ? AND "
      "start_at <= ? AND enforced = ?",
      bucket, t, t, enforced);
  if (!active) return errors::Fail(std::move(active.error()));
  if (*active > 0) best.Add(BucketCount{std::string(bucket), *active});
  return {};
}

using Found = std::optional<std::vector<BucketCount>>;

// BusiestByCounts inside one read transaction.
errors::Result<Found> Busiest(sqlite::Connection& conn, int64_t t, int enforced, int64_t limit) {
  auto mark = MarkOf(conn);
  if (!mark) return errors::Fail(std::move(mark.error()));
  if (!mark->has_value()) return Found();
  std::set<std::string, std::less<>> tail;  // the tail's networks of the flag
  int64_t tail_rows = 0;
  errors::Status read = conn.ForEach(
      "SELECT bucket, enforced FROM sanctions NOT INDEXED WHERE id > ? LIMIT ?",
      [&](const sqlite::Statement& row) {
        ++tail_rows;
        if (row.ColumnInt64(1) == enforced && !row.ColumnTextView(0).empty())
          tail.emplace(row.ColumnTextView(0));
      },
      (*mark)->upto, kMaxTail + 1);
  if (!read) return errors::Fail(std::move(read.error()));
  if (tail_rows > kMaxTail || static_cast<int64_t>(tail.size()) > kMaxCounted) return Found();
  auto agree = Agree(conn, **mark, tail_rows);
  if (!agree) return errors::Fail(std::move(agree.error()));
  if (!*agree) return Found();

  Best best(limit);
  for (const std::string& bucket : tail) {
    if (auto s = CountInto(conn, bucket, t, enforced, best); !s)
      return errors::Fail(std::move(s.error()));
  }
  // The networks the tail does not reach hold no more rows than counted.
  auto walk = conn.PrepareCached(
      "SELECT bucket, total FROM bucket_rows WHERE enforced = ? ORDER BY total DESC, bucket");
  if (!walk) return errors::Fail(std::move(walk.error()));
  if (auto s = walk->BindAllBorrowed(enforced); !s) return errors::Fail(std::move(s.error()));
  for (int64_t counted = static_cast<int64_t>(tail.size());;) {
    auto more = walk->Step();
    if (!more) return errors::Fail(std::move(more.error()));
    if (!*more) break;
    const std::string_view bucket = walk->ColumnTextView(0);
    if (best.full() && Beats(best.last(), walk->ColumnInt64(1), bucket)) break;
    if (tail.contains(bucket)) continue;
    if (++counted > kMaxCounted) return Found();
    if (auto s = CountInto(conn, bucket, t, enforced, best); !s)
      return errors::Fail(std::move(s.error()));
  }
  return Found(best.Take());
}

}  // namespace

errors::Status FoldBucketRows(sqlite::Connection& conn) {
  if (auto s = conn.Exec("SAVEPOINT bucket_fold"); !s) return errors::Fail(std::move(s.error()));
  errors::Status folded = Fold(conn);
  if (!folded) (void)conn.Exec("ROLLBACK TO bucket_fold");
  if (auto s = conn.Exec("RELEASE bucket_fold"); !s && folded)
    return errors::Fail(std::move(s.error()));
  return folded;
}

errors::Status RecountBucketRows(sqlite::Connection& conn) {
  auto mark = MarkOf(conn);
  if (!mark) return errors::Fail(std::move(mark.error()));
  bool agree = false;
  if (mark->has_value()) {
    auto tail =
        conn.QueryInt64("SELECT COUNT(*) FROM sanctions NOT INDEXED WHERE id > ?", (*mark)->upto);
    if (!tail) return errors::Fail(std::move(tail.error()));
    auto agreed = Agree(conn, **mark, *tail);
    if (!agreed) return errors::Fail(std::move(agreed.error()));
    agree = *agreed;
  }
  if (!agree) {
    if (auto s = conn.Exec("DELETE FROM bucket_rows"); !s) return s;
    if (auto s = conn.Exec("DELETE FROM meta WHERE key IN ('bucket_rows_upto', "
                           "'bucket_rows_seen')");
        !s) {
      return s;
    }
  }
  return FoldBucketRows(conn);
}

errors::Result<Found> BusiestByCounts(sqlite::Connection& conn, int64_t t, int enforced,
                                      int64_t limit) {
  if (conn.InTransaction()) return Busiest(conn, t, enforced, limit);
  auto tx = sqlite::Transaction::Begin(conn);
  if (!tx) return errors::Fail(std::move(tx.error()));
  auto found = Busiest(conn, t, enforced, limit);
  (void)tx->Rollback();  // it only read
  return found;
}

}  // namespace korvantile::store
