// The controller row, the change feed the controller link uploads, and the
// repair and look-up of fleet copies.
#include <string>
#include <utility>

#include "internal/sqlite/statement.h"
#include "internal/store/sanction_row.h"
#include "internal/store/store.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::store {
namespace {

// ChangedSince's page when the caller names none.
constexpr int kDefaultChangedPage = 1000;

// The meta key that marks the one-time repair of duplicate fleet copies.
constexpr std::string_view kCopiesEndedKey = "duplicate_copies_ended";
constexpr std::string_view kCopiesLiftedBy = "korvantile";
constexpr std::string_view kCopiesReason =
    "the same fleet copy was recorded more than once — the one ending last stays";

// Cursors are unsigned; SQLite integers are signed. Both ways are a bit
// copy, so values above 2^63 survive.
int64_t Stored(uint64_t cursor) { return static_cast<int64_t>(cursor); }
// For example 2^63 is stored as the lowest int64 value, and this cast gives 2^63 back. SQL must
// not order or compare these columns as numbers, because the upper half of the range is negative
// there.
uint64_t Cursor(int64_t stored) { return static_cast<uint64_t>(stored); }

}  // namespace

// The indexes below follow the order of the SELECT list, so a new column goes at its end or shifts
// every index after it. With no controller row the result is a default Enrolment, not an error.
errors::Result<Enrolment> Store::Enrolment() {
  auto row = QueryRow(
      "SELECT hostname, credential, fingerprint, enrolled_at, config_revision, fleet_cursor, "
      "lift_cursor, order_cursor, acked_cursor, last_sync, controller_version, last_error, "
      "clock_skew, controller_state FROM controller WHERE id = 1");
  if (!row) return errors::FailWrap(std::move(row.error()), "store: enrolment");
  // Qualified because inside this method the plain name Enrolment finds the method itself, not the
  // type.
  store::Enrolment e;
  if (!row->has_value()) return e;
  const sqlite::Row& r = **row;
  e.hostname = r.Text(0);
  e.credential = r.Text(1);
  e.fingerprint = r.Text(2);
  e.enrolled_at = OptionalTime(r.Int64(3));
  e.config_revision = r.Text(4);
  e.fleet_cursor = Cursor(r.Int64(5));
  e.lift_cursor = Cursor(r.Int64(6));
  e.order_cursor = Cursor(r.Int64(7));
  // Signed on both sides, like the row ids ChangedSince compares with, so it skips the bit copy
  // the unsigned cursors need.
  e.acked_cursor = r.Int64(8);
  e.last_sync = OptionalTime(r.Int64(9));
  e.controller_version = r.Text(10);
  e.last_error = r.Text(11);
  e.clock_skew = r.Int64(12);
  e.controller_state = r.Text(13);
  return e;
}

// The id is fixed at 1, so the table keeps a single row and a second enrolment takes the conflict
// branch. Columns that branch does not name, such as order_cursor, keep their values; a column
// added to the table must be reset there if it belongs to one enrolment.
errors::Status Store::SaveEnrolment(std::string_view hostname, std::string_view credential,
                                    std::string_view fingerprint,
                                    std::string_view controller_version, Time at) {
  // A new enrolment starts the conversation afresh; the operator's orders,
  // the skew and the controller's word on the state are kept.
  auto written = Exec(
      "INSERT INTO controller (id, hostname, credential, fingerprint, controller_version, "
      "enrolled_at) VALUES (1, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
      "hostname = excluded.hostname, credential = excluded.credential, "
      "fingerprint = excluded.fingerprint, controller_version = excluded.controller_version, "
      "enrolled_at = excluded.enrolled_at, config_revision = '', fleet_cursor = 0, "
      "lift_cursor = 0, acked_cursor = 0, last_sync = 0, last_error = ''",
      hostname, credential, fingerprint, controller_version, UnixSeconds(at));
  if (!written) return errors::FailWrap(std::move(written.error()), "store: save enrolment");
  return {};
}

// Updates only: before any enrolment no row matches, nothing is written and the call still
// succeeds. last_error is overwritten too, so a sync saved with an empty one clears what
// SyncFailed left. The values are bound in the order of the SET list, with order_cursor and
// clock_skew last.
errors::Status Store::SaveSync(const SyncState& sync, Time at) {
  auto written = Exec(
      "UPDATE controller SET config_revision = ?, fleet_cursor = ?, lift_cursor = ?, "
      "acked_cursor = ?, controller_version = ?, last_error = ?, last_sync = ?, "
      "order_cursor = ?, clock_skew = ? WHERE id = 1",
      sync.config_revision, Stored(sync.fleet_cursor), Stored(sync.lift_cursor), sync.acked_cursor,
      sync.controller_version, sync.last_error, UnixSeconds(at), Stored(sync.order_cursor),
      sync.clock_skew);
  if (!written) return errors::FailWrap(std::move(written.error()), "store: save sync");
  return {};
}

// Leaves the cursors and last_sync as the last SaveSync wrote them, so a failed attempt does not
// move the position in either direction.
errors::Status Store::SyncFailed(std::string_view failure) {
  auto written = Exec("UPDATE controller SET last_error = ? WHERE id = 1", failure);
  if (!written) return errors::Fail(std::move(written.error()));
  return {};
}

errors::Status Store::SetControllerState(std::string_view state) {
  auto written = Exec("UPDATE controller SET controller_state = ? WHERE id = 1", state);
  if (!written) return errors::Fail(std::move(written.error()));
  return {};
}

// The row stays, with its hostname, enrolment time and cursors. The cursors that belong to one
// enrolment are reset by the next SaveEnrolment, not here; order_cursor outlives both.
errors::Status Store::Leave() {
  auto written = Exec(
      "UPDATE controller SET credential = '', fingerprint = '', controller_state = '' "
      "WHERE id = 1");
  if (!written) return errors::Fail(std::move(written.error()));
  return {};
}

// Fills one page from two disjoint sets: rows up to the cursor that changed after the mark, then
// rows above the cursor. With cursor 7, limit 6 and rows 1 to 3 changed, the page is 1, 2, 3, 8,
// 9, 10.
errors::Result<std::vector<Sanction>> Store::ChangedSince(int64_t cursor, ChangeMark after,
                                                          int limit) {
  constexpr std::string_view kPrefix = "store: changed since";
  if (limit < 1) limit = kDefaultChangedPage;
  // Rows the controller has that changed after the mark: through the index
  // of update times (which holds the id too), never a scan of the old rows.
  SanctionCollector changed{.updated = true};
  // The pair comparison resumes inside a second: after the mark (200, 2) a row (200, 4) still
  // comes, which a test on the time alone would lose. The bound id <= cursor keeps these rows
  // apart from the second query's. INDEXED BY makes the statement fail, not fall back to a scan,
  // when the index cannot be used.
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS
      ", updated_at FROM sanctions INDEXED BY sanctions_updated "
      "WHERE (updated_at, id) > (?, ?) AND id <= ? ORDER BY updated_at, id LIMIT ?",
      [&changed](const sqlite::Statement& row) { return changed(row); }, UnixSeconds(after.at),
      after.id, cursor, limit);
  if (changed.row_error) return errors::FailWrap(std::move(*changed.row_error), kPrefix);
  if (!status) return errors::FailWrap(std::move(status.error()), kPrefix);
  std::vector<Sanction> rows = std::move(changed.rows);
  // A full page of changed rows goes out alone, and the unseen rows wait for a later call. Past
  // this point at least one place is left, so the LIMIT below is positive.
  if (rows.size() >= static_cast<size_t>(limit)) return rows;
  // Then the rows it has not seen.
  SanctionCollector fresh{.updated = true};
  // Ordered by id and not by update time, so the page holds the lowest ids above the cursor and a
  // caller can move the cursor to the last one without skipping a row. The mark plays no part
  // here.
  status = Query(
      "SELECT " KV_SANCTION_COLUMNS ", updated_at FROM sanctions WHERE id > ? ORDER BY id LIMIT ?",
      [&fresh](const sqlite::Statement& row) { return fresh(row); }, cursor,
      limit - static_cast<int>(rows.size()));
  auto more = fresh.Finish(std::move(status), kPrefix);
  if (!more) return errors::Fail(std::move(more.error()));
  for (Sanction& s : *more) rows.push_back(std::move(s));
  return rows;
}

// Of copies 7, 8 and 9 ending at 36000, 43200 and 43200, row 7 ends because 8 runs longer and row
// 9 because 8 has the lower id. Row 8 has no such rival and is not written, so the others find it
// in whatever order they are updated.
CopiesEnded Store::EndDuplicateCopies(Time now) {
  constexpr std::string_view kPrefix = "store: ending duplicate copies";
  auto marked = QueryRow("SELECT value FROM meta WHERE key = ?", kCopiesEndedKey);
  // Only a non-empty value counts as the mark.
  if (marked && marked->has_value() && !(**marked).Text(0).empty()) return {};
  // A copy is a fleet one when its origin begins with "fleet:" exactly
  // (substr compares case-sensitively, unlike LIKE). Of each group of
  // running copies the one ending last, and of those the lowest id, stays.
  auto ended = Exec(
      "UPDATE sanctions SET end_at = ?, lifted_by = ?, lift_reason = ? "
      "WHERE substr(origin, 1, 6) = 'fleet:' AND end_at > ? AND EXISTS ("
      "SELECT 1 FROM sanctions AS other WHERE other.value = sanctions.value "
      "AND other.origin = sanctions.origin AND other.start_at = sanctions.start_at "
      "AND other.id <> sanctions.id AND other.end_at > ? AND (other.end_at > sanctions.end_at "
      "OR (other.end_at = sanctions.end_at AND other.id < sanctions.id)))",
      UnixSeconds(now), kCopiesLiftedBy, kCopiesReason, UnixSeconds(now), UnixSeconds(now));
  if (!ended) return {.status = errors::FailWrap(std::move(ended.error()), kPrefix)};
  auto mark = Exec(
      "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET "
      "value = excluded.value",
      kCopiesEndedKey, timefmt::FormatRFC3339(UnixSeconds(now)));
  // The mark is written after the rows, so a failure here leaves the repair to run again. That
  // does no harm: rows ended at now are no longer running and are passed over. The count is
  // returned beside the error because the update itself succeeded.
  if (!mark) return {ended->changes, errors::FailWrap(std::move(mark.error()), kPrefix)};
  return {.ended = ended->changes};
}

errors::Result<std::optional<Sanction>> Store::ActiveCopy(std::string_view value,
                                                          std::string_view origin, Time start,
                                                          Time now) {
  SanctionCollector collect;
  errors::Status status = Query(
      "SELECT " KV_SANCTION_COLUMNS
      " FROM sanctions WHERE value = ? AND origin = ? AND start_at = ? AND end_at > ? "
      "ORDER BY end_at DESC, id LIMIT 1",
      [&collect](const sqlite::Statement& row) { return collect(row); }, value, origin,
      UnixSeconds(start), UnixSeconds(now));
  auto rows = collect.Finish(std::move(status), "store: active copy");
  if (!rows) return errors::Fail(std::move(rows.error()));
  // No running copy is a normal answer, an empty optional, and not a failure.
  if (rows->empty()) return std::optional<Sanction>();
  return std::optional<Sanction>(std::move(rows->front()));
}

}  // namespace korvantile::store
