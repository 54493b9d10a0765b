// ToolQueries are the few state-file queries that only the tool asks, on a
// read-only connection of their own, opened only when a verb needs them.
//
// Counts and lists take the rows whose `enforced` is 1, or 0 when the tool
// looks through the detect-only view. One task; not safe for concurrent use.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sqlite/connection.h"
#include "internal/store/sanction.h"
#include "internal/store/time.h"

namespace korvantile::tavrik {

// A place in a list of sanctions ordered by a time column and then by id:
// the next read takes the rows after it, so rows of the same second as the
// last one read are not lost.
struct TimeCursor {
  int64_t at = 0;  // Unix seconds
  int64_t id = 0;
};

// Active bans of one /24 (IPv4) or /64 (IPv6) around single addresses.
struct BucketCount {
  std::string bucket;
  int64_t active = 0;
};

class ToolQueries {
 public:
  static errors::Result<ToolQueries> Open(const std::string& state_path, bool detect_only);

  // Sanctions started at or after now less 60, 300 and 900 seconds, per
  // minute of each window.
  errors::Result<std::array<double, 3>> BanLoadAvg(store::Time now);
  // The sanctions active at now (of that origin unless rule is empty),
  // soonest to end first, at most n (50 when n <= 0).
  errors::Result<std::vector<store::Sanction>> ListActive(store::Time now, std::string_view rule,
                                                          int64_t n);
  // The buckets holding the most active sanctions, ties by bucket text, at
  // most n (20 when n <= 0).
  errors::Result<std::vector<BucketCount>> TopBuckets(store::Time now, int64_t n);
  // Sanctions hit after the cursor, by last hit then id, at most n (200
  // when n <= 0).
  errors::Result<std::vector<store::Sanction>> HitsSince(TimeCursor after, int64_t n);
  // Sanctions whose report was settled after the cursor, by report time
  // then id, at most n (200 when n <= 0).
  errors::Result<std::vector<store::Sanction>> ReportedSince(TimeCursor after, int64_t n);

 private:
  // The rows after the cursor on the time column `column`, by that column
  // then id, that also meet `condition`.
  errors::Result<std::vector<store::Sanction>> After(std::string_view prefix,
                                                     std::string_view column,
                                                     std::string_view condition, TimeCursor after,
                                                     int64_t n);

  ToolQueries(sqlite::Connection conn, bool detect_only)
      : conn_(std::move(conn)), enforced_(detect_only ? 0 : 1) {}

  sqlite::Connection conn_;
  int64_t enforced_;
};

}  // namespace korvantile::tavrik
