// The kept counts of rows per network (table bucket_rows, see schema.cc)
// and the busiest networks found through them.
//
// bucket_rows counts the rows up to the id under the meta key
// "bucket_rows_upto"; the rows stored after it (the tail) are taken in by
// FoldBucketRows, which the store runs at each commit of a batch and at
// each open. A reader counts the tail from the rows themselves and first
// checks that the counts stand for the rows up to the id (how many rows the
// folds saw, "bucket_rows_seen", against the table's rows less the tail),
// so a row stored below the id after its fold, or gone without the
// trigger, costs a scan, never a wrong answer.
//
// Free functions over one connection; one thread at a time, like it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sqlite/connection.h"
#include "internal/store/listing.h"

namespace korvantile::store {

// Takes the tail into bucket_rows and moves the key to the highest id, as
// one step (a savepoint): for a connection that holds the write lock.
errors::Status FoldBucketRows(sqlite::Connection& conn);

// FoldBucketRows, after making the counts afresh from every row when they
// do not agree with the rows (a file from before the counts, or counts a
// failure left wrong).
errors::Status RecountBucketRows(sqlite::Connection& conn);

// The `limit` buckets holding the most sanctions active at t (Unix
// seconds) with enforced flag `enforced`, most first, ties by bucket text:
// the tail's networks and then those of bucket_rows, most rows first, each
// counted in the rows until no network left can make the list. nullopt
// when the counts cannot serve: none kept, a tail or a walk too long, or
// counts that do not stand for the rows.
errors::Result<std::optional<std::vector<BucketCount>>> BusiestByCounts(sqlite::Connection& conn,
                                                                        int64_t t, int enforced,
                                                                        int64_t limit);

}  // namespace korvantile::store
