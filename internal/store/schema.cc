#include "internal/store/schema.h"

#include "internal/store/sanction_row.h"

namespace korvantile::store {

const std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS commands (
  id INTEGER PRIMARY KEY,
  verb TEXT NOT NULL,
  argument TEXT NOT NULL,
  requested_at INTEGER NOT NULL,
  done_at INTEGER,
  result TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sanctions (
  id INTEGER PRIMARY KEY,
  value TEXT NOT NULL,
  ports TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL,
  start_at INTEGER NOT NULL,
  end_at INTEGER NOT NULL,
  enforced INTEGER NOT NULL DEFAULT 1,
  bucket TEXT NOT NULL DEFAULT '',
  report_state TEXT NOT NULL DEFAULT '',
  report_at INTEGER NOT NULL DEFAULT 0,
  report_tries INTEGER NOT NULL DEFAULT 0,
  report_detail TEXT NOT NULL DEFAULT '',
  report_score INTEGER NOT NULL DEFAULT 0,
  report_renew_at INTEGER NOT NULL DEFAULT 0,
  report_comment TEXT NOT NULL DEFAULT '',
  report_categories TEXT NOT NULL DEFAULT '',
  hits INTEGER NOT NULL DEFAULT 0,
  last_hit_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0,
  threshold TEXT NOT NULL DEFAULT '',
  lifted_by TEXT NOT NULL DEFAULT '',
  lift_reason TEXT NOT NULL DEFAULT '',
  need INTEGER NOT NULL DEFAULT 0,
  prior INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS evidence (
  sanction_id INTEGER NOT NULL,
  at INTEGER NOT NULL,
  raw TEXT NOT NULL,
  user TEXT NOT NULL DEFAULT '',
  fields TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS health (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  updated_at INTEGER NOT NULL,
  json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS controller (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  hostname TEXT NOT NULL DEFAULT '',
  credential TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL DEFAULT '',
  enrolled_at INTEGER NOT NULL DEFAULT 0,
  config_revision TEXT NOT NULL DEFAULT '',
  fleet_cursor INTEGER NOT NULL DEFAULT 0,
  lift_cursor INTEGER NOT NULL DEFAULT 0,
  acked_cursor INTEGER NOT NULL DEFAULT 0,
  last_sync INTEGER NOT NULL DEFAULT 0,
  controller_version TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  order_cursor INTEGER NOT NULL DEFAULT 0,
  clock_skew INTEGER NOT NULL DEFAULT 0,
  controller_state TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS commands_pending ON commands (done_at) WHERE done_at IS NULL;
CREATE INDEX IF NOT EXISTS sanctions_value ON sanctions (value);
CREATE INDEX IF NOT EXISTS evidence_sanction ON evidence (sanction_id);
)sql";

// The indexes of the time columns cost what a query answers, not the
// file's history: sanctions_active answers the counts of the active bans
// from the index alone, sanctions_started those of recent starts, and
// sanctions_ranges finds the active ranges among the single addresses. They
// replace the single-column sanctions_end and sanctions_start of earlier
// files, which they serve as well (the same leading column); a walk of
// sanctions_start over every row that started before now is what they
// keep the planner from.
// sanctions_lifted finds the lifts since a moment among the rows changed
// then: in a flood, every ban of the last second changed then, and a lift
// is rare.
// sanctions_buckets counts the active bans per network from the index
// alone, in bucket order (no sort of the groups), and holds the single
// addresses only; it replaces sanctions_bucket, one column over every
// row, whose count looked up each row in the table (1M active rows:
// about 3 times the time).
// The report indexes hold only the rows their queries read: sanctions_owed
// the rows owed a report, by start (the lists of owed reports), and
// sanctions_settled the rows whose report is settled, by report time (the
// follow of settled reports). A ban without a report text adds to neither,
// so a flood of such bans writes two indexes fewer. They replace the
// sanctions_unreported and sanctions_reported of earlier files, which held
// every enforced unsettled row and every row.
// The trigger keeps updated_at; recursive triggers stay off (SQLite's
// default), so its own UPDATE does not fire it again.
// bucket_rows holds, per network and enforced flag, how many rows (of any
// time) carry that bucket, for the rows up to the id under the meta key
// "bucket_rows_upto" (which number "bucket_rows_seen"); its order (most
// rows first) lets the busiest networks be found by counting the active
// bans of a few networks, not of every row (a count bounds the network's
// active bans from above). The rows stored
// after that id are taken into it by FoldBucketRows (each commit of a
// batch, each open), in one grouped statement over them rather than a
// trigger per insert, which cost a flood's writes half again as much CPU.
// The two triggers keep the counts of the rows already taken in when such a
// row goes or changes network or flag (nothing does so today).
const std::string_view kFinalSchema = R"sql(
CREATE INDEX IF NOT EXISTS sanctions_buckets ON sanctions (bucket, end_at, start_at, enforced) WHERE bucket <> '';
CREATE INDEX IF NOT EXISTS sanctions_owed ON sanctions (start_at) WHERE )sql" KV_OWED R"sql(;
CREATE INDEX IF NOT EXISTS sanctions_last_hit ON sanctions (last_hit_at);
CREATE INDEX IF NOT EXISTS sanctions_settled ON sanctions (report_at) WHERE report_state <> '';
CREATE INDEX IF NOT EXISTS sanctions_updated ON sanctions (updated_at);
CREATE INDEX IF NOT EXISTS sanctions_lifted ON sanctions (updated_at) WHERE lifted_by <> '';
CREATE INDEX IF NOT EXISTS sanctions_active ON sanctions (end_at, enforced, start_at, origin);
CREATE INDEX IF NOT EXISTS sanctions_started ON sanctions (start_at, enforced);
CREATE INDEX IF NOT EXISTS sanctions_ranges ON sanctions (end_at) WHERE )sql" KV_RANGE R"sql(;
DROP INDEX IF EXISTS sanctions_bucket;
DROP INDEX IF EXISTS sanctions_end;
DROP INDEX IF EXISTS sanctions_start;
DROP INDEX IF EXISTS sanctions_unreported;
DROP INDEX IF EXISTS sanctions_reported;
CREATE TABLE IF NOT EXISTS bucket_rows (
  bucket TEXT NOT NULL,
  enforced INTEGER NOT NULL,
  total INTEGER NOT NULL,
  PRIMARY KEY (bucket, enforced)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS bucket_rows_busiest ON bucket_rows (enforced, total DESC, bucket);
CREATE TRIGGER IF NOT EXISTS sanctions_bucket_drop AFTER DELETE ON sanctions
FOR EACH ROW WHEN OLD.id <= )sql" KV_BUCKET_ROWS_UPTO R"sql( BEGIN
  UPDATE bucket_rows SET total = total - 1 WHERE bucket = OLD.bucket AND enforced = OLD.enforced;
  DELETE FROM bucket_rows WHERE bucket = OLD.bucket AND enforced = OLD.enforced AND total <= 0;
  UPDATE meta SET value = CAST(value AS INTEGER) - 1 WHERE key = 'bucket_rows_seen';
END;
CREATE TRIGGER IF NOT EXISTS sanctions_bucket_move AFTER UPDATE OF bucket, enforced ON sanctions
FOR EACH ROW WHEN (OLD.bucket IS NOT NEW.bucket OR OLD.enforced IS NOT NEW.enforced)
  AND OLD.id <= )sql" KV_BUCKET_ROWS_UPTO R"sql( BEGIN
  UPDATE bucket_rows SET total = total - 1 WHERE bucket = OLD.bucket AND enforced = OLD.enforced;
  DELETE FROM bucket_rows WHERE bucket = OLD.bucket AND enforced = OLD.enforced AND total <= 0;
  INSERT INTO bucket_rows (bucket, enforced, total) SELECT NEW.bucket, NEW.enforced, 1 WHERE NEW.bucket <> ''
    ON CONFLICT (bucket, enforced) DO UPDATE SET total = total + 1;
END;
CREATE TRIGGER IF NOT EXISTS sanctions_touch AFTER UPDATE ON sanctions
FOR EACH ROW BEGIN
  UPDATE sanctions SET updated_at = unixepoch() WHERE id = NEW.id;
END;
)sql";

}  // namespace korvantile::store
