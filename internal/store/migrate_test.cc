/*
 * Builds state files in old layouts from raw SQL, opens them through Store::Open so that the
 * upgrade runs, and then checks the result twice: through the store's own reads and through a
 * separate raw connection. Three layouts are written out in full, while LayoutAt assembles one for
 * each version from 1 to 20 out of history tables. ExpectCurrent holds the checks common to
 * upgraded files, and SchemaShape compares them with a fresh one. The remaining tests cover failed
 * steps, refused version texts, a missing version row, replaced indexes and the trigger on
 * updated_at. A new schema version needs changes here too, since the current version is written as
 * the literal 21.
 */
#include "internal/store/migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/store/test_support.h"

namespace korvantile::store {
namespace {

// Old layouts as their versions left them; columns that later steps add are
// absent, tables that came later are missing.
constexpr std::string_view kSchema1 = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta (key, value) VALUES ('schema', '1');
CREATE TABLE positions (path TEXT PRIMARY KEY, inode INTEGER NOT NULL DEFAULT 0, offset INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sanctions (id INTEGER PRIMARY KEY, value TEXT NOT NULL, ports TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL, start_at INTEGER NOT NULL, end_at INTEGER NOT NULL);
CREATE INDEX sanctions_end ON sanctions (end_at);
CREATE TABLE evidence (sanction_id INTEGER NOT NULL, at INTEGER NOT NULL, raw TEXT NOT NULL);
CREATE INDEX evidence_sanction ON evidence (sanction_id);
INSERT INTO positions (path, inode, offset) VALUES ('/var/log/auth.log', 12, 345);
INSERT INTO sanctions (value, ports, origin, start_at, end_at) VALUES ('192.0.2.7/32', '22', 'ssh-auth', 100, 200);
INSERT INTO evidence (sanction_id, at, raw) VALUES (1, 100, 'Failed password for root');
)sql";

// This file still has positions, which step 7 drops, and a controller table without the columns of
// steps 16 to 18. The base schema leaves that existing table as it is, so the guards find the
// columns missing and the steps must add them. The controller row shows whether stored data
// survives this.
constexpr std::string_view kSchema7 = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta (key, value) VALUES ('schema', '7');
CREATE TABLE positions (path TEXT PRIMARY KEY, inode INTEGER NOT NULL DEFAULT 0, offset INTEGER NOT NULL DEFAULT 0,
  cursor TEXT NOT NULL DEFAULT '');
CREATE TABLE sanctions (id INTEGER PRIMARY KEY, value TEXT NOT NULL, ports TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL, start_at INTEGER NOT NULL, end_at INTEGER NOT NULL);
CREATE INDEX sanctions_end ON sanctions (end_at);
CREATE INDEX sanctions_value ON sanctions (value);
CREATE INDEX sanctions_start ON sanctions (start_at);
CREATE TABLE evidence (sanction_id INTEGER NOT NULL, at INTEGER NOT NULL, raw TEXT NOT NULL);
CREATE INDEX evidence_sanction ON evidence (sanction_id);
CREATE TABLE commands (id INTEGER PRIMARY KEY, verb TEXT NOT NULL, argument TEXT NOT NULL,
  requested_at INTEGER NOT NULL, done_at INTEGER, result TEXT NOT NULL DEFAULT '');
CREATE INDEX commands_pending ON commands (done_at) WHERE done_at IS NULL;
CREATE TABLE health (id INTEGER PRIMARY KEY CHECK (id = 1), updated_at INTEGER NOT NULL, json TEXT NOT NULL);
CREATE TABLE controller (id INTEGER PRIMARY KEY CHECK (id = 1), hostname TEXT NOT NULL DEFAULT '',
  credential TEXT NOT NULL DEFAULT '', fingerprint TEXT NOT NULL DEFAULT '', enrolled_at INTEGER NOT NULL DEFAULT 0,
  config_revision TEXT NOT NULL DEFAULT '', fleet_cursor INTEGER NOT NULL DEFAULT 0,
  lift_cursor INTEGER NOT NULL DEFAULT 0, acked_cursor INTEGER NOT NULL DEFAULT 0,
  last_sync INTEGER NOT NULL DEFAULT 0, controller_version TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '');
INSERT INTO positions (path, inode, offset, cursor) VALUES ('/var/log/auth.log', 12, 345, 's=abc');
INSERT INTO sanctions (value, ports, origin, start_at, end_at) VALUES ('192.0.2.7/32', '22', 'ssh-auth', 100, 200);
INSERT INTO evidence (sanction_id, at, raw) VALUES (1, 100, 'Failed password for root');
INSERT INTO controller (id, hostname, credential) VALUES (1, 'web-1', 'secret');
)sql";

// Evidence and controller are absent here, so the base schema creates them at their full layout
// and the guarded steps 14 to 18 have nothing to add. The row holds values other than the defaults
// (enforced 0, hits 3), so a step that reset them would show.
constexpr std::string_view kSchema13 = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO meta (key, value) VALUES ('schema', '13');
CREATE TABLE sanctions (id INTEGER PRIMARY KEY, value TEXT NOT NULL, ports TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL, start_at INTEGER NOT NULL, end_at INTEGER NOT NULL, enforced INTEGER NOT NULL DEFAULT 1,
  bucket TEXT NOT NULL DEFAULT '', report_state TEXT NOT NULL DEFAULT '', report_at INTEGER NOT NULL DEFAULT 0,
  report_tries INTEGER NOT NULL DEFAULT 0, report_detail TEXT NOT NULL DEFAULT '',
  report_score INTEGER NOT NULL DEFAULT 0, report_comment TEXT NOT NULL DEFAULT '',
  report_categories TEXT NOT NULL DEFAULT '', hits INTEGER NOT NULL DEFAULT 0,
  last_hit_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0,
  threshold TEXT NOT NULL DEFAULT '');
CREATE INDEX sanctions_end ON sanctions (end_at);
CREATE INDEX sanctions_value ON sanctions (value);
CREATE INDEX sanctions_start ON sanctions (start_at);
CREATE TABLE commands (id INTEGER PRIMARY KEY, verb TEXT NOT NULL, argument TEXT NOT NULL,
  requested_at INTEGER NOT NULL, done_at INTEGER, result TEXT NOT NULL DEFAULT '');
CREATE INDEX commands_pending ON commands (done_at) WHERE done_at IS NULL;
INSERT INTO sanctions (value, origin, start_at, end_at, enforced, bucket, hits, last_hit_at, threshold)
  VALUES ('192.0.2.7/32', 'ssh-auth', 100, 200, 0, '192.0.2.0/24', 3, 150, '5/10m');
)sql";

std::vector<std::string> Columns(sqlite::Connection& conn, std::string_view table) {
  std::vector<std::string> names;
  auto rows = conn.Query("SELECT name FROM pragma_table_info(?) ORDER BY cid", table);
  EXPECT_TRUE(rows.has_value());
  for (const auto& row : *rows) names.emplace_back(row.Text(0));
  return names;
}

// Tables, indexes and triggers share sqlite_master, so one lookup by name serves for all three
// kinds.
bool HasObject(sqlite::Connection& conn, std::string_view name) {
  return *conn.QueryInt64("SELECT COUNT(*) FROM sqlite_master WHERE name = ?", name) == 1;
}

// Creates the file under a fixed name, so each TestDir can hold one built file: a second call in
// the same directory would fail on its CREATE TABLE. The connection is local and is gone before
// the caller opens the returned path.
std::string Build(const TestDir& dir, std::string_view sql) {
  const std::string path = dir.File("agent.db");
  auto conn = OpenRaw(path);
  auto built = conn.Exec(sql);
  EXPECT_TRUE(built.has_value()) << built.error().message();
  return path;
}

// What every file brought to the current layout must hold, whatever it was.
void ExpectCurrent(const std::string& path) {
  auto conn = OpenRaw(path);
  // The literal has to move together with kSchemaVersion, as do the others in this file.
  EXPECT_EQ(*conn.QueryText("SELECT value FROM meta WHERE key = 'schema'"), "21");
  for (std::string_view name :
       {"sanctions_buckets", "sanctions_owed", "sanctions_last_hit", "sanctions_settled",
        "sanctions_updated", "sanctions_touch", "sanctions_value", "sanctions_started",
        "sanctions_active", "sanctions_ranges", "sanctions_lifted", "commands_pending",
        "evidence_sanction", "health", "controller", "commands"}) {
    EXPECT_TRUE(HasObject(conn, name)) << name;
  }
  // Step 7 drops positions. The three index names below must be gone as well, whichever layout the
  // file started from.
  EXPECT_FALSE(HasObject(conn, "positions"));
  EXPECT_FALSE(HasObject(conn, "sanctions_unreported"));
  EXPECT_FALSE(HasObject(conn, "sanctions_reported"));
  EXPECT_FALSE(HasObject(conn, "sanctions_bucket"));
  const std::vector<std::string> sanctions = Columns(conn, "sanctions");
  for (std::string_view col :
       {"enforced", "bucket", "report_state", "report_at", "report_tries", "report_detail",
        "report_score", "report_comment", "report_categories", "hits", "last_hit_at", "updated_at",
        "threshold", "report_renew_at", "lifted_by", "lift_reason", "need", "prior"}) {
    // Checks that the column is there, not where: ALTER TABLE appends at the end, so an upgraded
    // table can order its columns differently from a fresh one.
    EXPECT_EQ(std::count(sanctions.begin(), sanctions.end(), col), 1) << col;
  }
  const std::vector<std::string> evidence = Columns(conn, "evidence");
  EXPECT_EQ(std::count(evidence.begin(), evidence.end(), "user"), 1);
  EXPECT_EQ(std::count(evidence.begin(), evidence.end(), "fields"), 1);
  const std::vector<std::string> controller = Columns(conn, "controller");
  for (std::string_view col : {"order_cursor", "clock_skew", "controller_state"}) {
    EXPECT_EQ(std::count(controller.begin(), controller.end(), col), 1) << col;
  }
}

// The three files take different routes through the guarded steps. Schema 1 has an old evidence
// table but no controller, schema 7 has old forms of both, and schema 13 has neither. A table
// already there must be altered, and one the base schema has just created must be left alone.
TEST(Migrate, OldLayoutsReachTheCurrentOne) {
  struct Case {
    std::string name;
    std::string_view sql;
  };
  const Case cases[] = {{"schema 1", kSchema1},
                        {"schema 7 with positions", kSchema7},
                        {"schema 13 without evidence", kSchema13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string path = Build(dir, c.sql);
    {
      // The block ends the store's life before ExpectCurrent opens its own connection, so that
      // check reads what was committed to the file.
      auto store = Store::Open(path);
      ASSERT_TRUE(store.has_value()) << store.error().message();
      // The old row reads back whole, its added columns at their defaults.
      auto rows = store->SanctionsForValue("192.0.2.7/32");
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      ASSERT_EQ(rows->size(), 1u);
      const Sanction& s = rows->front();
      EXPECT_EQ(s.origin, "ssh-auth");
      EXPECT_EQ(UnixSeconds(s.end), 200);
      EXPECT_EQ(s.lifted_by, "");
      EXPECT_EQ(s.need, 0);
      EXPECT_EQ(s.prior, 0);
      EXPECT_EQ(s.report_renewed_at, Time{});
    }
    ExpectCurrent(path);
    // A second open finds nothing more to do.
    ASSERT_TRUE(Store::Open(path).has_value());
    // On the second open the version is already 21, so no numbered step runs, but the final schema
    // and the recount of bucket rows run again. Both must therefore be repeatable without changing
    // the layout.
    ExpectCurrent(path);
  }
}

// Follows one schema 7 file in detail: what the store reads from the old row, then the stored
// values of the added columns. That positions is gone is checked by ExpectCurrent in the test
// above.
TEST(Migrate, Schema7KeepsOldRowsAndDropsPositions) {
  TestDir dir;
  const std::string path = Build(dir, kSchema7);
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    auto s = (*store->SanctionsForValue("192.0.2.7/32"))[0];
    EXPECT_TRUE(s.enforced);  // rows from before detect-only counted as enforced
    EXPECT_EQ(s.ports, std::vector<uint16_t>{22});
    EXPECT_EQ(s.hits, 0);
    // The column default of 0 reads back as an empty Time, the mark of a ban that was never hit.
    EXPECT_EQ(s.last_hit, Time{});
    auto lines = store->EvidenceFor(s.id);
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_TRUE(lines->front().fields.empty());
  }
  auto conn = OpenRaw(path);
  auto row = conn.QueryOne(
      "SELECT bucket, updated_at, report_state, report_tries FROM sanctions WHERE id = 1");
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((**row).Text(0), "");
  EXPECT_EQ((**row).Int64(1), 0);  // no step updated the row
  EXPECT_EQ((**row).Text(2), "");
  EXPECT_EQ((**row).Int64(3), 0);
  // The controller table is altered in place, so the credential must still be there beside the new
  // columns at their defaults.
  auto ctl = conn.QueryOne(
      "SELECT credential, order_cursor, clock_skew, controller_state FROM controller");
  ASSERT_TRUE(ctl.has_value() && ctl->has_value());
  EXPECT_EQ((**ctl).Text(0), "secret");
  EXPECT_EQ((**ctl).Int64(1), 0);
  EXPECT_EQ((**ctl).Int64(2), 0);
  EXPECT_EQ((**ctl).Text(3), "");
}

// Without the guards, step 14 would try to add user to a table that already has it, and SQLite
// would refuse the duplicate column and fail the open.
TEST(Migrate, Schema13WithoutEvidenceGetsTheFullTable) {
  TestDir dir;
  const std::string path = Build(dir, kSchema13);
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  {
    auto conn = OpenRaw(path);
    // The whole list is compared, order included, because the base schema created this table in
    // one statement and no ALTER appended to it.
    EXPECT_EQ(Columns(conn, "evidence"),
              (std::vector<std::string>{"sanction_id", "at", "raw", "user", "fields"}));
  }
  auto s = (*store->SanctionsForValue("192.0.2.7/32"))[0];
  // Step 7 gives enforced a default of 1, but a file at version 13 is past that step, so the
  // stored 0 must stay.
  EXPECT_FALSE(s.enforced);
  EXPECT_EQ(s.hits, 3);
  EXPECT_EQ(s.threshold, "5/10m");
  const EvidenceLine line{FromUnixSeconds(120), "Invalid user admin", {{"user", "admin"}}};
  // The file had no evidence table, so this line is the first one for the sanction and index 0
  // below must be it. Reading the fields back shows that the new column is in use, not merely
  // present.
  ASSERT_EQ(store->AddNewEvidence(s.id, std::span(&line, 1)).stored, 1);
  EXPECT_EQ((*store->EvidenceFor(s.id))[0].fields, (Fields{{"user", "admin"}}));
}

// What each version added to a table: columns listed here are present in
// files of version `since` and later.
struct AddedColumns {
  int since;
  std::string_view columns;
};

// The number is the version a step leads to, one above the step's own: step 7 adds enforced, so
// its entry says 8. Entries must stay in ascending order because CreateAt stops at the first one
// that is too new. The columns need and prior have no entry, as step 20 adds them on the way to
// 21, beyond the versions built here.
constexpr AddedColumns kSanctionsHistory[] = {
    {1,
     "id INTEGER PRIMARY KEY, value TEXT NOT NULL, ports TEXT NOT NULL DEFAULT '', origin TEXT NOT "
     "NULL, "
     "start_at INTEGER NOT NULL, end_at INTEGER NOT NULL"},
    {8, "enforced INTEGER NOT NULL DEFAULT 1"},
    {9, "bucket TEXT NOT NULL DEFAULT ''"},
    {10,
     "report_state TEXT NOT NULL DEFAULT '', report_at INTEGER NOT NULL DEFAULT 0, "
     "report_tries INTEGER NOT NULL DEFAULT 0, report_detail TEXT NOT NULL DEFAULT '', "
     "report_score INTEGER NOT NULL DEFAULT 0, report_comment TEXT NOT NULL DEFAULT '', "
     "report_categories TEXT NOT NULL DEFAULT ''"},
    {11, "hits INTEGER NOT NULL DEFAULT 0, last_hit_at INTEGER NOT NULL DEFAULT 0"},
    {12, "updated_at INTEGER NOT NULL DEFAULT 0"},
    {13, "threshold TEXT NOT NULL DEFAULT ''"},
    {14, "report_renew_at INTEGER NOT NULL DEFAULT 0"},
    {20, "lifted_by TEXT NOT NULL DEFAULT '', lift_reason TEXT NOT NULL DEFAULT ''"},
};
// Steps 14 and 15 add these two columns, hence versions 15 and 16.
constexpr AddedColumns kEvidenceHistory[] = {
    {1, "sanction_id INTEGER NOT NULL, at INTEGER NOT NULL, raw TEXT NOT NULL"},
    {15, "user TEXT NOT NULL DEFAULT ''"},
    {16, "fields TEXT NOT NULL DEFAULT ''"},
};
// Steps 16, 17 and 18 each add one column here, so a file of version 18 has order_cursor and
// clock_skew but not controller_state.
constexpr AddedColumns kControllerHistory[] = {
    {1,
     "id INTEGER PRIMARY KEY CHECK (id = 1), hostname TEXT NOT NULL DEFAULT '', credential TEXT "
     "NOT NULL DEFAULT '', "
     "fingerprint TEXT NOT NULL DEFAULT '', enrolled_at INTEGER NOT NULL DEFAULT 0, "
     "config_revision TEXT NOT NULL DEFAULT '', fleet_cursor INTEGER NOT NULL DEFAULT 0, "
     "lift_cursor INTEGER NOT NULL DEFAULT 0, acked_cursor INTEGER NOT NULL DEFAULT 0, "
     "last_sync INTEGER NOT NULL DEFAULT 0, controller_version TEXT NOT NULL DEFAULT '', "
     "last_error TEXT NOT NULL DEFAULT ''"},
    {17, "order_cursor INTEGER NOT NULL DEFAULT 0"},
    {18, "clock_skew INTEGER NOT NULL DEFAULT 0"},
    {19, "controller_state TEXT NOT NULL DEFAULT ''"},
};
// The history ends with cursor, added by step 1. LayoutAt uses it up to version 7 only, since the
// step from 7 drops the table.
constexpr AddedColumns kPositionsHistory[] = {
    {1,
     "path TEXT PRIMARY KEY, inode INTEGER NOT NULL DEFAULT 0, offset INTEGER NOT NULL DEFAULT 0"},
    {2, "cursor TEXT NOT NULL DEFAULT ''"},
};

// Joins the column lists up to the given version into one CREATE TABLE. For evidence at version 15
// it takes the entries of 1 and 15 and stops at 16, giving a table with user but without fields.
// The history must start at version 1, or an older file would get a table with no columns, which
// SQLite rejects.
std::string CreateAt(int version, std::string_view table, std::span<const AddedColumns> history) {
  std::string columns;
  for (const AddedColumns& added : history) {
    if (added.since > version) break;
    columns += (columns.empty() ? "" : ", ") + std::string(added.columns);
  }
  return "CREATE TABLE " + std::string(table) + " (" + columns + ");\n";
}

// The layout a file of `version` (1 to 20) had, with one row in each table.
// `later_tables` says whether the evidence, health and controller tables
// were there already; a file without them gains them from the base schema
// at their full layout, and the guarded steps then find their columns.
std::string LayoutAt(int version, bool later_tables) {
  std::string sql =
      "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);\n"
      "INSERT INTO meta (key, value) VALUES ('schema', '" +
      std::to_string(version) + "');\n";
  // A file of version 7 still has the table, because the step starting at 7 is the one that drops
  // it.
  if (version <= 7) {
    sql += CreateAt(version, "positions", kPositionsHistory);
    sql += "INSERT INTO positions (path) VALUES ('/var/log/auth.log');\n";
  }
  sql += CreateAt(version, "sanctions", kSanctionsHistory);
  sql += "CREATE INDEX sanctions_end ON sanctions (end_at);\n";
  // The index limits follow the same rule as the histories: step 3 creates sanctions_value, so
  // files have it from version 4, and step 5 creates sanctions_start, so they have it from version
  // 6.
  if (version >= 4) sql += "CREATE INDEX sanctions_value ON sanctions (value);\n";
  if (version >= 6) sql += "CREATE INDEX sanctions_start ON sanctions (start_at);\n";
  // Names only columns that exist since version 1, so the same statement fits every version and
  // the later columns take their defaults.
  sql +=
      "INSERT INTO sanctions (value, origin, start_at, end_at) VALUES ('192.0.2.7/32', 'ssh-auth', "
      "100, 200);\n";
  if (version >= 7) {
    sql +=
        "CREATE TABLE commands (id INTEGER PRIMARY KEY, verb TEXT NOT NULL, argument TEXT NOT "
        "NULL, "
        "requested_at INTEGER NOT NULL, done_at INTEGER, result TEXT NOT NULL DEFAULT '');\n"
        "CREATE INDEX commands_pending ON commands (done_at) WHERE done_at IS NULL;\n";
  }
  // A version 18 file with these tables needs step 18 to add controller_state. Without them the
  // base schema creates controller complete, and the same step only moves the version.
  if (later_tables) {
    sql += CreateAt(version, "evidence", kEvidenceHistory);
    sql +=
        "CREATE INDEX evidence_sanction ON evidence (sanction_id);\n"
        "INSERT INTO evidence (sanction_id, at, raw) VALUES (1, 100, 'Failed password for "
        "root');\n";
    sql +=
        "CREATE TABLE health (id INTEGER PRIMARY KEY CHECK (id = 1), updated_at INTEGER NOT NULL, "
        "json TEXT NOT NULL);\n";
    sql += CreateAt(version, "controller", kControllerHistory);
    sql += "INSERT INTO controller (id, credential) VALUES (1, 'secret');\n";
  }
  return sql;
}

// Every version, with and without the tables that came later, ends with the
// layout of a fresh file (column order aside) and keeps its old rows, the
// added columns holding their defaults.
TEST(Migrate, EveryOldVersionEndsWithTheFreshLayout) {
  TestDir fresh_dir;
  const std::string fresh = fresh_dir.File("fresh.db");
  ASSERT_TRUE(Store::Open(fresh).has_value());
  // Taken from a file the store itself created, so the expected layout follows the schema and
  // needs no list kept by hand here.
  const std::vector<std::string> want = SchemaShape(fresh);
  for (int version = 1; version <= 20; ++version) {
    // Two files for each of 20 versions make 40 upgrades, each in its own directory so that none
    // sees another's file.
    for (bool later_tables : {true, false}) {
      SCOPED_TRACE("schema " + std::to_string(version) +
                   (later_tables ? "" : " without later tables"));
      TestDir dir;
      const std::string path = Build(dir, LayoutAt(version, later_tables));
      {
        auto store = Store::Open(path);
        ASSERT_TRUE(store.has_value()) << store.error().message();
        auto rows = store->SanctionsForValue("192.0.2.7/32");
        ASSERT_TRUE(rows.has_value()) << rows.error().message();
        ASSERT_EQ(rows->size(), 1u);
        const Sanction& s = rows->front();
        EXPECT_EQ(UnixSeconds(s.start), 100);
        EXPECT_EQ(UnixSeconds(s.end), 200);
        // Holds on both sides of step 7: older files get the column with default 1, newer ones
        // were built with that default.
        EXPECT_TRUE(s.enforced);
        EXPECT_EQ(s.hits, 0);
        EXPECT_EQ(s.threshold, "");
        EXPECT_EQ(s.lifted_by, "");
        EXPECT_EQ(s.need, 0);
        auto lines = store->EvidenceFor(s.id);
        ASSERT_TRUE(lines.has_value()) << lines.error().message();
        // A file built without evidence gets an empty table from the base schema, so the read
        // succeeds with no lines.
        EXPECT_EQ(lines->size(), later_tables ? 1u : 0u);
      }
      EXPECT_EQ(SchemaShape(path), want);
      auto conn = OpenRaw(path);
      EXPECT_EQ(*conn.QueryText("SELECT value FROM meta WHERE key = 'schema'"), "21");
      auto row = conn.QueryOne(
          "SELECT bucket, report_state, updated_at, report_renew_at, prior FROM sanctions");
      ASSERT_TRUE(row.has_value() && row->has_value());
      EXPECT_EQ((**row).Text(0), "");
      EXPECT_EQ((**row).Text(1), "");
      EXPECT_EQ((**row).Int64(2), 0);  // the upgrade updated no row
      EXPECT_EQ((**row).Int64(3), 0);
      EXPECT_EQ((**row).Int64(4), 0);
      if (later_tables) {
        // Joins three columns into one text: the kept credential, order_cursor at 0 and an empty
        // controller_state. A NULL in any of them would make the whole text NULL, so this also
        // shows that the defaults were filled in. Files built without the table have no such row
        // to check.
        EXPECT_EQ(*conn.QueryText("SELECT credential || '/' || order_cursor || '/' || "
                                  "controller_state FROM controller"),
                  "secret/0/");
      }
    }
  }
}

// A current file made when the report indexes held every row gets the
// narrow ones instead, and the lists of owed and settled reports read the
// same rows through them.
TEST(Migrate, WideReportIndexesGiveWayToTheNarrowOnes) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  int64_t owed = 0, settled = 0;
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    Sanction s = Ban("192.0.2.7", 1000, 5000);
    s.report_comment = "brute force";
    // The same record is added twice with a different value, so both rows carry report text and
    // start out owed. Settling the second leaves exactly one row of each sort, and the third ban,
    // without text, belongs to neither.
    owed = *store->AddSanction(s);
    s.value = *ParseValue("192.0.2.8");
    settled = *store->AddSanction(s);
    ASSERT_TRUE(store->AddSanction(Ban("192.0.2.9", 1000, 5000)).has_value());  // no text
    ASSERT_TRUE(store->SettleReport(settled, "sent", "ok", 75, FromUnixSeconds(1010)).has_value());
  }
  {
    auto conn = OpenRaw(path);
    // Puts the wide indexes back while the version stays 21. No numbered step will run on the next
    // open, so the swap has to come from the schema statements that run on every open.
    ASSERT_TRUE(conn.Exec("DROP INDEX sanctions_owed; DROP INDEX sanctions_settled;"
                          "CREATE INDEX sanctions_unreported ON sanctions (start_at) "
                          "WHERE report_state = '' AND enforced = 1;"
                          "CREATE INDEX sanctions_reported ON sanctions (report_at);")
                    .has_value());
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ExpectCurrent(path);
  auto unreported = store->UnreportedSince(FromUnixSeconds(0), 0);
  ASSERT_TRUE(unreported.has_value()) << unreported.error().message();
  ASSERT_EQ(unreported->size(), 1u);
  EXPECT_EQ(unreported->front().id, owed);
  EXPECT_EQ(*store->UnreportedCount(FromUnixSeconds(0)), 1);
  // A zero cursor sorts before every settled row and a limit of 0 becomes the default of 200, so a
  // size of 1 means that only one row qualifies.
  auto reported = store->ReportedSince(TimeCursor{}, 0);
  ASSERT_TRUE(reported.has_value()) << reported.error().message();
  ASSERT_EQ(reported->size(), 1u);
  EXPECT_EQ(reported->front().id, settled);
  // Each narrow index holds its rows alone.
  auto conn = OpenRaw(path);
  // INDEXED BY makes SQLite fail the query if it cannot use the named index, where it would
  // otherwise quietly pick another plan. A partial index is usable only when the WHERE clause
  // implies the index's own condition, so the conditions are spelled out.
  EXPECT_EQ(*conn.QueryInt64("SELECT COUNT(*) FROM sanctions INDEXED BY sanctions_owed WHERE "
                             "report_state = '' AND enforced = 1 AND report_comment <> '' AND "
                             "bucket <> '' AND start_at > 0"),
            1);
  EXPECT_EQ(*conn.QueryInt64("SELECT COUNT(*) FROM sanctions INDEXED BY sanctions_settled WHERE "
                             "report_state <> '' AND report_at > 0"),
            1);
}

// A step that fails leaves the version at its start, with nothing of the
// step applied, so the next open tries it again.
TEST(Migrate, FailedStepKeepsItsVersionAndRunsAgain) {
  TestDir dir;
  const std::string path = Build(dir, kSchema1);
  {
    auto conn = OpenRaw(path);
    // Step 1 alters positions and the base schema does not create it, so removing the table makes
    // exactly that step fail.
    ASSERT_TRUE(conn.Exec("DROP TABLE positions").has_value());
  }
  auto failed = Store::Open(path);
  ASSERT_FALSE(failed.has_value());
  // The prefix names the step by its two versions, and the rest is SQLite's own message.
  EXPECT_EQ(failed.error().message(), "store: migrate 1\u21922: no such table: positions");
  {
    auto conn = OpenRaw(path);
    // The failed step returns before its commit, so the transaction is rolled back and the version
    // text stays at 1.
    EXPECT_EQ(*conn.QueryText("SELECT value FROM meta WHERE key = 'schema'"), "1");
    // One column is enough for the retry: step 1 adds cursor to the table and step 7 drops it.
    ASSERT_TRUE(conn.Exec("CREATE TABLE positions (path TEXT PRIMARY KEY)").has_value());
  }
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ExpectCurrent(path);
}

// Versions are matched as text, not as numbers: "021" is refused although it would parse as 21.
// The values below and above the range and the ones that are no number end in the same error,
// which repeats the stored text unchanged.
TEST(Migrate, UnknownVersionTextIsRefused) {
  for (std::string stored : {"22", "0", "letters", "021", ""}) {
    SCOPED_TRACE(stored);
    TestDir dir;
    const std::string path = Build(dir, kSchema13);
    {
      auto conn = OpenRaw(path);
      // The row is changed, not removed. A missing row would be filled in with the current version
      // and the file accepted.
      ASSERT_TRUE(conn.Exec("UPDATE meta SET value = ? WHERE key = 'schema'", stored).has_value());
    }
    auto store = Store::Open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().message(),
              "store: schema version " + stored + " is newer than this binary understands (21)");
  }
}

// With no version row the upgrade inserts 21 and runs no numbered step, so everything
// ExpectCurrent looks for must come from the base and final schemas.
TEST(Migrate, FileWithoutVersionRowIsTakenAsCurrent) {
  TestDir dir;
  const std::string path =
      Build(dir, "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
  ASSERT_TRUE(Store::Open(path).has_value());
  ExpectCurrent(path);
}

// Inserting a sanction leaves updated_at at 0, and a later update of the row must set it.
TEST(Migrate, TouchTriggerKeepsUpdatedAt) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  Sanction s;
  s.value = *netaddr::Prefix::Parse("192.0.2.7/32");
  s.origin = "ssh-auth";
  s.start = FromUnixSeconds(100);
  s.end = FromUnixSeconds(200);
  auto id = store->AddSanction(s);
  ASSERT_TRUE(id.has_value());
  auto conn = OpenRaw(path);
  EXPECT_EQ(*conn.QueryInt64("SELECT updated_at FROM sanctions WHERE id = ?", *id), 0);
  // Reading SQLite's clock before and after the update brackets the value the trigger wrote. The
  // clock counts whole seconds, so all three readings may be equal and the checks allow that.
  const int64_t before = *conn.QueryInt64("SELECT unixepoch()");
  // The hit time of 150 is far from the present, so updated_at falls inside the bracket only if it
  // holds the time of the update and not that of the hit.
  ASSERT_TRUE(store->NoteHits(*id, 1, FromUnixSeconds(150)).has_value());
  const int64_t touched = *conn.QueryInt64("SELECT updated_at FROM sanctions WHERE id = ?", *id);
  EXPECT_GE(touched, before);
  EXPECT_LE(touched, *conn.QueryInt64("SELECT unixepoch()"));
}

}  // namespace
}  // namespace korvantile::store
