/*
 * Runs the store against real SQLite files in a temporary directory and checks its schema, its
 * ways of opening, its batches and the protection of its files. A test typically creates the file
 * with Store::Open, then looks at it through a second handle: OpenRaw for plain SQL beneath the
 * store, or OpenReadOnly and OpenReadWriteNoMigrate for another view of the same file. Those two
 * views create nothing, so Store::Open has to come first. Batch tests go through Begin, writes and
 * Commit, and use a second view or the pool to tell committed rows from pending ones. Some tests
 * lower the process-wide file size limit to make SQLite's writes fail, and must put it back before
 * anything else writes.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <thread>

#include "internal/sqlite/sqlite_error.h"
#include "internal/store/sanction_value.h"
#include "internal/store/test_support.h"

namespace korvantile::store {
namespace {

// Names of the schema objects of one kind in the file, sorted.
std::vector<std::string> Objects(sqlite::Connection& conn, std::string_view type) {
  std::vector<std::string> names;
  // The name filter drops SQLite's own objects, such as the automatic index behind a text primary
  // key, so the expected lists hold just what the schema names itself.
  auto rows = conn.Query(
      "SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
      type);
  EXPECT_TRUE(rows.has_value());
  for (const auto& row : *rows) names.emplace_back(row.Text(0));
  return names;
}

// Flattens the schema and the meta rows into one string, so a single comparison notices a changed
// object, a changed SQL text or a changed meta value. Both queries are sorted, which keeps storage
// order out of the comparison.
std::string SchemaDump(const std::string& path) {
  auto conn = OpenRaw(path);
  std::string dump;
  auto rows = conn.Query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  for (const auto& row : *rows)
    dump += std::string(row.Text(0)) + " " + std::string(row.Text(1)) + " " +
            std::string(row.Text(2)) + "\n";
  auto meta = conn.Query("SELECT key, value FROM meta ORDER BY key");
  for (const auto& row : *meta)
    dump += std::string(row.Text(0)) + "=" + std::string(row.Text(1)) + "\n";
  return dump;
}

TEST(Open, FreshFileHoldsTheWholeSchema) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  {
    // The inner scope closes the store before the raw connection looks, so what is checked below
    // is what stayed in the file, not the state of an open view.
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().message();
  }
  auto conn = OpenRaw(path);
  EXPECT_EQ(Objects(conn, "table"),
            (std::vector<std::string>{"bucket_rows", "commands", "controller", "evidence", "health",
                                      "meta", "sanctions"}));
  EXPECT_EQ(Objects(conn, "index"),
            (std::vector<std::string>{"bucket_rows_busiest", "commands_pending",
                                      "evidence_sanction", "sanctions_active", "sanctions_buckets",
                                      "sanctions_last_hit", "sanctions_lifted", "sanctions_owed",
                                      "sanctions_ranges", "sanctions_settled", "sanctions_started",
                                      "sanctions_updated", "sanctions_value"}));
  EXPECT_EQ(Objects(conn, "trigger"),
            (std::vector<std::string>{"sanctions_bucket_drop", "sanctions_bucket_move",
                                      "sanctions_touch"}));
  // The version is kept as text in the meta table, hence the string; the refusals in
  // SchemaVersionChecks name the same 21.
  EXPECT_EQ(*conn.QueryText("SELECT value FROM meta WHERE key = 'schema'"), "21");
  // Write-ahead logging is a property recorded in the database file, so a connection other than
  // the one that switched it on reports it too.
  EXPECT_EQ(*conn.QueryText("PRAGMA journal_mode"), "wal");
}

// Every column of a fresh file with its type, constraint and default, in
// creation order, and every index with its columns and partial clause.
TEST(Open, FreshFileColumnsAndIndexesAreTheLayout) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  ASSERT_TRUE(Store::Open(path).has_value());
  auto conn = OpenRaw(path);
  struct Case {
    std::string table;
    // One string per column in the form ColumnDefs returns: name, type, NOT NULL, DEFAULT and last
    // PK. Each column of a composite key carries the mark, as bucket and enforced do in
    // bucket_rows.
    std::vector<std::string> columns;
  };
  const Case cases[] = {
      {"commands",
       {"id INTEGER PK", "verb TEXT NOT NULL", "argument TEXT NOT NULL",
        "requested_at INTEGER NOT NULL", "done_at INTEGER", "result TEXT NOT NULL DEFAULT ''"}},
      {"meta", {"key TEXT PK", "value TEXT NOT NULL"}},
      {"sanctions",
       {"id INTEGER PK",
        "value TEXT NOT NULL",
        "ports TEXT NOT NULL DEFAULT ''",
        "origin TEXT NOT NULL",
        "start_at INTEGER NOT NULL",
        "end_at INTEGER NOT NULL",
        "enforced INTEGER NOT NULL DEFAULT 1",
        "bucket TEXT NOT NULL DEFAULT ''",
        "report_state TEXT NOT NULL DEFAULT ''",
        "report_at INTEGER NOT NULL DEFAULT 0",
        "report_tries INTEGER NOT NULL DEFAULT 0",
        "report_detail TEXT NOT NULL DEFAULT ''",
        "report_score INTEGER NOT NULL DEFAULT 0",
        "report_renew_at INTEGER NOT NULL DEFAULT 0",
        "report_comment TEXT NOT NULL DEFAULT ''",
        "report_categories TEXT NOT NULL DEFAULT ''",
        "hits INTEGER NOT NULL DEFAULT 0",
        "last_hit_at INTEGER NOT NULL DEFAULT 0",
        "updated_at INTEGER NOT NULL DEFAULT 0",
        "threshold TEXT NOT NULL DEFAULT ''",
        "lifted_by TEXT NOT NULL DEFAULT ''",
        "lift_reason TEXT NOT NULL DEFAULT ''",
        "need INTEGER NOT NULL DEFAULT 0",
        "prior INTEGER NOT NULL DEFAULT 0"}},
      {"bucket_rows",
       {"bucket TEXT NOT NULL PK", "enforced INTEGER NOT NULL PK", "total INTEGER NOT NULL"}},
      {"evidence",
       {"sanction_id INTEGER NOT NULL", "at INTEGER NOT NULL", "raw TEXT NOT NULL",
        "user TEXT NOT NULL DEFAULT ''", "fields TEXT NOT NULL DEFAULT ''"}},
      {"health", {"id INTEGER PK", "updated_at INTEGER NOT NULL", "json TEXT NOT NULL"}},
      {"controller",
       {"id INTEGER PK", "hostname TEXT NOT NULL DEFAULT ''", "credential TEXT NOT NULL DEFAULT ''",
        "fingerprint TEXT NOT NULL DEFAULT ''", "enrolled_at INTEGER NOT NULL DEFAULT 0",
        "config_revision TEXT NOT NULL DEFAULT ''", "fleet_cursor INTEGER NOT NULL DEFAULT 0",
        "lift_cursor INTEGER NOT NULL DEFAULT 0", "acked_cursor INTEGER NOT NULL DEFAULT 0",
        "last_sync INTEGER NOT NULL DEFAULT 0", "controller_version TEXT NOT NULL DEFAULT ''",
        "last_error TEXT NOT NULL DEFAULT ''", "order_cursor INTEGER NOT NULL DEFAULT 0",
        "clock_skew INTEGER NOT NULL DEFAULT 0", "controller_state TEXT NOT NULL DEFAULT ''"}},
  };
  // The comparison is by whole list, so an added, dropped or reordered column fails as surely as a
  // changed default. The trace names the table, as the lists alone would not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(ColumnDefs(conn, c.table), c.columns);
  }
  // The singleton tables refuse any row but id 1.
  EXPECT_FALSE(
      conn.Exec("INSERT INTO health (id, updated_at, json) VALUES (2, 0, '{}')").has_value());
  EXPECT_FALSE(conn.Exec("INSERT INTO controller (id) VALUES (2)").has_value());
  // The same statement with id 1 goes in, which shows that the refusal above is about the id and
  // not about a missing column: every other controller column has a default.
  EXPECT_TRUE(conn.Exec("INSERT INTO controller (id) VALUES (1)").has_value());

  // name, table, columns and partial clause of every index ("" = whole table).
  std::vector<std::string> indexes;
  // The partial clause is cut out of the stored SQL text: ' WHERE ' is 7 characters long, so
  // adding 7 to its position lands on the first character of the condition. Automatic indexes have
  // no SQL text and are left out by the NOT NULL test.
  auto rows = conn.Query(
      "SELECT m.name, m.tbl_name, (SELECT group_concat(name, ',') FROM pragma_index_info(m.name)), "
      "CASE WHEN instr(m.sql, ' WHERE ') > 0 THEN substr(m.sql, instr(m.sql, ' WHERE ') + 7) ELSE "
      "'' END "
      "FROM sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  for (const auto& row : *rows) {
    // The blank after the closing parenthesis is added even when the clause is empty, so the
    // expected entries of whole-table indexes end in a blank.
    indexes.push_back(std::string(row.Text(0)) + " " + std::string(row.Text(1)) + "(" +
                      std::string(row.Text(2)) + ") " + CollapseBlanks(row.Text(3)));
  }
  EXPECT_EQ(indexes,
            (std::vector<std::string>{
                "bucket_rows_busiest bucket_rows(enforced,total,bucket) ",
                "commands_pending commands(done_at) done_at IS NULL",
                "evidence_sanction evidence(sanction_id) ",
                "sanctions_active sanctions(end_at,enforced,start_at,origin) ",
                "sanctions_buckets sanctions(bucket,end_at,start_at,enforced) bucket <> ''",
                "sanctions_last_hit sanctions(last_hit_at) ",
                "sanctions_lifted sanctions(updated_at) lifted_by <> ''",
                "sanctions_owed sanctions(start_at) report_state = '' AND enforced = 1 AND "
                "report_comment <> '' AND bucket <> ''",
                "sanctions_ranges sanctions(end_at) NOT (value LIKE '%/128' OR (value LIKE "
                "'%/32' AND value NOT LIKE '%:%'))",
                "sanctions_settled sanctions(report_at) report_state <> ''",
                "sanctions_started sanctions(start_at,enforced) ",
                "sanctions_updated sanctions(updated_at) ",
                "sanctions_value sanctions(value) ",
            }));
}

// Both stores are temporaries that close at the end of their own statement, so each dump reads a
// file no store holds open. A second open that rewrote an object or a meta row would make the two
// dumps differ.
TEST(Open, SecondOpenChangesNothing) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  ASSERT_TRUE(Store::Open(path).has_value());
  const std::string before = SchemaDump(path);
  ASSERT_TRUE(Store::Open(path).has_value());
  EXPECT_EQ(SchemaDump(path), before);
}

TEST(Open, FileAndSideFilesAreOwnerOnly) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  // The write and the still open store make sure that -wal and -shm are there to be checked:
  // SQLite removes them when the last connection to the file closes.
  ASSERT_TRUE(store->AddSanction(Ban("192.0.2.7", 100, 200)).has_value());
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(stat((path + suffix).c_str(), &st), 0) << suffix;
    // st_mode also carries the file type, so the mask keeps the nine permission bits alone before
    // they are compared with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(Open, PathWithUriCharactersOpensThatFile) {
  TestDir dir;
  // These characters have a meaning in an SQLite URI: "?" starts the parameters, "#" the fragment,
  // and "%41" stands for "A". Taken as a URI without escaping, this path would end at the first
  // "?" and name a file "a" in the test directory, which the listing below would show.
  const std::string sub = dir.File("a?b#c%20d");
  std::filesystem::create_directory(sub);
  const std::string path = sub + "/st?te#1%41.db";
  {
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE(store->AddSanction(Ban("192.0.2.7", 100, 200)).has_value());
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  // Nothing was created under a name cut at "?", "#" or decoded from "%".
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"a?b#c%20d"});
  // The read-only view has to reach the same file by the same name; finding id 1 proves it, since
  // a different or empty file would not hold the row.
  auto ro = Store::OpenReadOnly(path);
  ASSERT_TRUE(ro.has_value()) << ro.error().message();
  EXPECT_EQ(*ro->LastSanctionID(), 1);
}

TEST(Open, NonUpgradingOpensOfAMissingFileCreateNothing) {
  TestDir dir;
  const std::string path = dir.File("missing.db");
  // Both functions have the same signature, so their addresses fit in one list and each must fail
  // with the same message for the same path.
  for (auto open : {&Store::OpenReadOnly, &Store::OpenReadWriteNoMigrate}) {
    auto store = open(path);
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().message().starts_with("store: reading " + path + ": "))
        << store.error().message();
  }
  // An empty directory rules out a database file as well as side files left over from the attempt.
  // SQLite's plain open creates a missing file, so these views have to ask for an existing one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Open, SchemaVersionChecks) {
  struct Case {
    std::string stored;
    bool upgrading_ok;      // Open
    bool non_upgrading_ok;  // OpenReadOnly and OpenReadWriteNoMigrate
  };
  const Case cases[] = {
      {"21", true, true},
      {"22", false, false},
      {"0", false, true},
      {"letters", false, true},
      {"9999999999", false, false},
      {"-3", false, true},
      {"99999999999999999999999", false, false},  // too long to read, still far above ours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    TestDir dir;
    const std::string path = dir.File("agent.db");
    ASSERT_TRUE(Store::Open(path).has_value());
    {
      auto conn = OpenRaw(path);
      // Only the stored number is changed on a file that Store::Open has just made, so any
      // difference in outcome comes from the version and not from the tables.
      ASSERT_TRUE(
          conn.Exec("UPDATE meta SET value = ? WHERE key = 'schema'", c.stored).has_value());
    }
    // The message quotes the stored text rather than a parsed number, which is why even a value
    // too long for an integer appears in it in full.
    const std::string refusal =
        "store: schema version " + c.stored + " is newer than this binary understands (21)";
    auto main = Store::Open(path);
    EXPECT_EQ(main.has_value(), c.upgrading_ok);
    if (!main) {
      EXPECT_EQ(main.error().message(), refusal);
    }
    for (auto open : {&Store::OpenReadOnly, &Store::OpenReadWriteNoMigrate}) {
      auto view = open(path);
      EXPECT_EQ(view.has_value(), c.non_upgrading_ok);
      if (!view) {
        EXPECT_EQ(view.error().message(), refusal);
      }
    }
  }
}

TEST(Open, NonUpgradingOpenOfAFileWithoutVersionFails) {
  TestDir dir;
  const std::string path = dir.File("other.db");
  {
    // The meta table exists but has no 'schema' row, so the version query runs and finds nothing.
    // That is reported as a failure to read, while a row holding "0" lets this kind of open
    // through in SchemaVersionChecks. The temporary connection closes before the store opens the
    // file.
    ASSERT_TRUE(OpenRaw(path)
                    .Exec("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
                    .has_value());
  }
  auto view = Store::OpenReadOnly(path);
  ASSERT_FALSE(view.has_value());
  EXPECT_TRUE(view.error().message().starts_with("store: reading " + path + ": "))
      << view.error().message();
}

TEST(Batch, CountsWritesAndCommitsOnce) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  // A second connection to the same file: it sees a row of the first one only once that row is
  // committed, which is how the test watches the batch from outside.
  auto other = Store::OpenReadOnly(path);
  ASSERT_TRUE(other.has_value());

  EXPECT_TRUE(store->Commit().has_value());  // no batch: nothing to do
  ASSERT_TRUE(store->AddSanction(Ban("192.0.2.1", 100, 200)).has_value());
  EXPECT_EQ(store->Writes(), 0);  // outside a batch nothing is counted

  ASSERT_TRUE(store->Begin().has_value());
  ASSERT_TRUE(store->AddSanction(Ban("192.0.2.2", 100, 200)).has_value());
  ASSERT_TRUE(store->Begin().has_value());  // already open: unchanged
  // Aims at id 2, the row added a moment ago in the same batch, so it depends on the batch seeing
  // its own writes. The expected count of 2 is that add plus this update; had the second Begin
  // started over, it would be 1.
  ASSERT_TRUE(store->NoteHits(2, 1, FromUnixSeconds(150)).has_value());
  EXPECT_EQ(store->Writes(), 2);
  // The batch sees its own writes; the other view does not, yet.
  EXPECT_EQ(*store->LastSanctionID(), 2);
  EXPECT_EQ(*other->LastSanctionID(), 1);

  ASSERT_TRUE(store->Commit().has_value());
  EXPECT_EQ(store->Writes(), 0);
  EXPECT_FALSE(store->InBatch());
  // The other view holds no batch, so each of its reads starts from the latest commit: the same
  // call that gave 1 before the commit gives 2 now.
  EXPECT_EQ(*other->LastSanctionID(), 2);
  EXPECT_EQ((*other->SanctionsForValue("192.0.2.2/32"))[0].hits, 1);
}

// With write-ahead logging a batch that reads first and only then writes
// would lose its write to another view's commit (SQLITE_BUSY_SNAPSHOT). The
// main view's batch holds the write lock from its start, so the other view's
// write waits for the commit instead and both rows land.
TEST(Batch, NoWriteIsLostToAnotherViewsCommit) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto main = Store::Open(path);
  ASSERT_TRUE(main.has_value());
  auto side = Store::OpenReadWriteNoMigrate(path);
  ASSERT_TRUE(side.has_value());
  // Gets id 1 and is committed at once, as the side view has no batch. The main view's batch
  // therefore starts on a file that already has a foreign row in it.
  ASSERT_TRUE(side->AddSanction(Ban("198.51.100.1", 100, 200)).has_value());

  ASSERT_TRUE(main->Begin().has_value());
  auto before =
      main->ActiveSanctionFor("192.0.2.7/32", FromUnixSeconds(150));  // the batch reads first
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->has_value());

  std::atomic<bool> side_done = false;
  // A plain variable written by the thread. It may be read without a lock because the join comes
  // first and orders the thread's write before the reads below.
  errors::Result<int64_t> side_id = 0;
  std::jthread writer([&] {
    side_id = side->AddSanction(Ban("198.51.100.2", 100, 200));
    side_done = true;
  });
  // The batch holds no lock before its first write: the other view's write
  // goes in at once.
  writer.join();
  EXPECT_TRUE(side_done.load());

  auto id = main->AddSanction(Ban("192.0.2.7", 100, 200));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_TRUE(main->Commit().has_value());
  ASSERT_TRUE(side_id.has_value()) << side_id.error().message();

  // The second 0 does not cut the list short: all three rows come back.
  auto all = main->SanctionsAfter(0, 0);
  ASSERT_TRUE(all.has_value());
  std::vector<std::string> values;
  for (const auto& s : *all) values.push_back(s.value.ToString());
  // The rows come in id order. The side view's two writes took ids 1 and 2 before the batch made
  // its first write, so the batch's row is last although its Begin came earlier than the second of
  // them.
  EXPECT_EQ(values,
            (std::vector<std::string>{"198.51.100.1/32", "198.51.100.2/32", "192.0.2.7/32"}));
}

// A read-only view's batch is deferred: it reads one snapshot until it ends,
// however the main view commits meanwhile (the aggregate computation relies
// on this), and takes no write lock that would hold the main view up.
TEST(Batch, ReadOnlyBatchReadsOneSnapshot) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto main = Store::Open(path);
  ASSERT_TRUE(main.has_value());
  ASSERT_TRUE(main->AddSanction(Ban("192.0.2.1", 100, 200)).has_value());
  auto reader = Store::OpenReadOnly(path);
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->Begin().has_value());
  // This read is a needed step, not just a check. A deferred transaction takes its snapshot at its
  // first read, so without it the read after the main view's write could already return 2.
  EXPECT_EQ(*reader->LastSanctionID(), 1);
  ASSERT_TRUE(main->AddSanction(Ban("192.0.2.2", 100, 200)).has_value());  // not held up
  EXPECT_EQ(*reader->LastSanctionID(), 1);
  ASSERT_TRUE(reader->Commit().has_value());
  EXPECT_EQ(*reader->LastSanctionID(), 2);
}

// A commit that cannot be written (here: the file size limit stops the
// write-ahead log from growing) is rolled back, reports its error and leaves
// no batch open; the view works again afterwards.
TEST(Batch, FailedCommitIsRolledBackAndClosesTheBatch) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->Begin().has_value());
  Sanction big = Ban("192.0.2.7", 100, 200);
  big.report_comment = std::string(512 * 1024, 'x');  // stays in the page cache until the commit
  ASSERT_TRUE(store->AddSanction(big).has_value());

  // Measured after the insert and before the limit is set, so both files keep their present size
  // under the limit and only growth can fail.
  const uintmax_t wal = std::filesystem::file_size(path + "-wal");
  const uintmax_t db = std::filesystem::file_size(path);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns an
  // error that SQLite can report through Commit.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // The limit applies to every file the process writes, so it starts from the larger of the two.
  // The 4096 bytes to spare are far too few for the 524288 bytes of comment that the commit has to
  // append to the log.
  tight.rlim_cur = std::max(wal, db) + 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto committed = store->Commit();
  // Restored before the first assertion: ASSERT_* returns from the test function, and an early
  // return would leave the rest of the test process under the tight limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().message().starts_with("store: commit: "))
      << committed.error().message();
  EXPECT_FALSE(store->InBatch());
  EXPECT_EQ(store->Writes(), 0);
  EXPECT_EQ(*store->LastSanctionID(), 0);  // the failed batch's write is gone

  ASSERT_TRUE(store->Begin().has_value());
  // The row that was rolled back had taken id 1, so this one becomes 2 although the table is
  // empty. It is read back through a fresh view, which shows that the commit reached the file.
  ASSERT_TRUE(store->AddSanction(Ban("192.0.2.8", 100, 200)).has_value());
  ASSERT_TRUE(store->Commit().has_value());
  auto reader = Store::OpenReadOnly(path);
  ASSERT_TRUE(reader.has_value());
  // The view never gives an id twice, even one of a batch rolled back.
  EXPECT_EQ(*reader->LastSanctionID(), 2);
}

// The start-up restore pages through the main view's pool on its own task
// while the main loop holds the batch: it reads committed rows only.
TEST(Batch, PoolReadsFromAnotherThreadWhileABatchIsOpen) {
  TestDir dir;
  auto store = Store::Open(dir.File("agent.db"));
  ASSERT_TRUE(store.has_value());
  // Ids 1 to 50, active from 100 to 1000 and so active at 500, the moment the reader asks about.
  // They are committed before the batch begins and are the only rows the reader may count.
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(store->AddSanction(Ban("10.0.0." + std::to_string(i), 100, 1000)).has_value());
  }
  ASSERT_TRUE(store->Begin().has_value());
  std::atomic<int> read_rows = 0;
  std::atomic<bool> failed = false;
  std::jthread reader([&] {
    int64_t after = 0;
    for (;;) {
      // Pages by id: each call asks for up to 7 rows after the last id of the page before. Fifty
      // rows make seven full pages and one of a single row, and the empty page after that ends the
      // loop.
      auto page = store->ActiveSanctionsAfterPool(FromUnixSeconds(500), after, 7);
      if (!page) {
        failed = true;
        return;
      }
      if (page->empty()) return;
      read_rows += static_cast<int>(page->size());
      after = page->back().id;
    }
  });
  // Thirty more rows go into the open batch while the reader pages. They would match its question
  // too, so a read that went through the batch's connection could push the count above 50.
  for (int i = 51; i <= 80; ++i) {
    ASSERT_TRUE(store->AddSanction(Ban("10.0.1." + std::to_string(i), 100, 1000)).has_value());
  }
  // The reader must be done before the commit. Joined later, it could find newly committed rows on
  // its last pages and count more than 50 without any error in the store.
  reader.join();
  ASSERT_TRUE(store->Commit().has_value());
  EXPECT_FALSE(failed.load());
  EXPECT_EQ(read_rows.load(), 50);
  auto all = store->ActiveSanctionsAfterPool(FromUnixSeconds(500), 0, 1000);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 80u);
}

// The restore's page reads committed rows through the pool even from the
// task that holds the batch: it neither sees the batch's rows nor counts as
// one of its writes.
TEST(Batch, PoolPageSeesOnlyCommittedRows) {
  TestDir dir;
  auto store = Store::Open(dir.File("agent.db"));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->AddSanction(Ban("192.0.2.1", 100, 1000)).has_value());
  ASSERT_TRUE(store->Begin().has_value());
  ASSERT_TRUE(store->AddSanction(Ban("192.0.2.2", 100, 1000)).has_value());
  auto page = store->ActiveSanctionsAfterPool(FromUnixSeconds(500), 0, 10);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->size(), 1u);
  EXPECT_EQ(store->Writes(), 1);
  EXPECT_EQ(store->SanctionsAfter(0, 0)->size(), 2u);  // the batch itself sees its row
  ASSERT_TRUE(store->Commit().has_value());
  EXPECT_EQ(store->ActiveSanctionsAfterPool(FromUnixSeconds(500), 0, 10)->size(), 2u);
}

// Every operation names itself when its statement fails, in front of what
// SQLite said; here the tables are gone from under the view.
TEST(Store, EveryFailedOperationNamesItself) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto opened = Store::Open(path);
  ASSERT_TRUE(opened.has_value());
  Store& store = *opened;
  // The tables are dropped through another connection while the store stays open, so its next use
  // of each statement runs into the missing table.
  ASSERT_TRUE(OpenRaw(path)
                  .Exec("DROP TABLE sanctions; DROP TABLE evidence; DROP TABLE commands")
                  .has_value());
  const Time now = FromUnixSeconds(500);
  const EvidenceLine line{now, "Failed password", {}};
  struct Case {
    std::string prefix;
    std::function<errors::Status()> call;
  };
  // Turns a result of any type into a plain status by dropping the value and passing the error on,
  // so that calls with different return types fit into one table of cases.
  const auto status = [](auto result) -> errors::Status {
    if (!result) return errors::Fail(std::move(result.error()));
    return {};
  };
  const Case cases[] = {
      {"store: add sanction",
       [&] { return status(store.AddSanction(Ban("192.0.2.7", 100, 1000))); }},
      {"store: update sanction", [&] { return store.UpdateSanction(1, now, {22}, "x"); }},
      {"store: end sanction", [&] { return store.EndSanction(1, now, "operator", "x"); }},
      {"store: note hits", [&] { return store.NoteHits(1, 1, now); }},
      {"store: active sanction for 192.0.2.7/32",
       [&] { return status(store.ActiveSanctionFor("192.0.2.7/32", now)); }},
      {"store: active sanctions for 192.0.2.7/32",
       [&] { return status(store.ActiveSanctionsFor("192.0.2.7/32", now)); }},
      {"store: active sanctions page",
       [&] { return status(store.ActiveSanctionsAfterPool(now, 0, 10)); }},
      {"store: sanction count",
       [&] { return status(store.SanctionCountSince("192.0.2.7/32", now)); }},
      {"store: sanctions after", [&] { return status(store.SanctionsAfter(0, 0)); }},
      {"store: sanctions for value",
       [&] { return status(store.SanctionsForValue("192.0.2.7/32")); }},
      {"store: ranges covering",
       [&] { return status(store.RangesCovering(*netaddr::Addr::Parse("192.0.2.7"), now)); }},
      {"store: last sanction id", [&] { return status(store.LastSanctionID()); }},
      {"store: add evidence", [&] { return store.AddEvidence(1, std::span(&line, 1)); }},
      {"store: evidence", [&] { return status(store.EvidenceFor(1)); }},
      {"store: pending commands", [&] { return status(store.PendingCommands()); }},
      {"store: answer command", [&] { return store.Answer(1, "done", now); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    errors::Status got = c.call();
    ASSERT_FALSE(got.has_value());
    // The text after the prefix is part of the check: the operation's name must be followed
    // directly by SQLite's message, with no second name in between. The lookups by value carry
    // that value in their prefix.
    EXPECT_TRUE(got.error().message().starts_with(c.prefix + ": no such table: "))
        << got.error().message();
  }
}

TEST(Store, ClosedViewFailsInsteadOfCrashing) {
  TestDir dir;
  auto store = Store::Open(dir.File("agent.db"));
  ASSERT_TRUE(store.has_value());
  // The batch is left open on purpose: Close has to succeed with one pending and leave none
  // behind. After that, reads on the main connection, reads through the pool and a new Begin must
  // all come back as errors.
  ASSERT_TRUE(store->Begin().has_value());
  ASSERT_TRUE(store->Close().has_value());
  EXPECT_FALSE(store->InBatch());
  EXPECT_FALSE(store->LastSanctionID().has_value());
  EXPECT_FALSE(store->Begin().has_value());
  EXPECT_FALSE(store->ActiveSanctionsAfterPool(FromUnixSeconds(0), 0, 10).has_value());
}

}  // namespace
}  // namespace korvantile::store

namespace korvantile::store {
namespace {

// Lowers the process's file-size limit for one scope, SIGXFSZ ignored, so a
// write past it fails with EFBIG as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The current limit is saved first, since the destructor puts back exactly this value.
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved_;
    // Only the soft limit is lowered. A process without privileges may raise it again up to the
    // hard limit, but could not undo a lowered hard limit.
    tight.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &tight);
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT_*, so later
  // tests do not inherit the limit.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_;
};

TEST(Batch, AWriteThatEndsTheTransactionKillsTheBatch) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->AddSanction(Ban("192.0.2.1", 100, 200)).has_value());
  ASSERT_TRUE(store->AddSanction(Ban("192.0.2.2", 100, 200)).has_value());

  ASSERT_TRUE(store->Begin().has_value());
  auto in_batch = store->AddSanction(Ban("192.0.2.3", 100, 200));
  ASSERT_TRUE(in_batch.has_value());
  // Ids 1 and 2 were committed outside the batch, so the batch's first row is 3. The checks after
  // the failure rely on these numbers: 1 and 2 must survive, 3 must not.
  EXPECT_EQ(*in_batch, 3);
  Sanction huge = Ban("192.0.2.4", 100, 200);
  // Far beyond the page cache: SQLite must spill to the log mid-batch.
  huge.report_comment = std::string(16 << 20, 'x');
  // Existing content of either file stays within the limit, and 8192 bytes of growth are allowed.
  // The 16 MiB comment cannot fit into that, so the insert itself fails rather than the commit.
  const uintmax_t limit =
      std::max(std::filesystem::file_size(path), std::filesystem::file_size(path + "-wal")) + 8192;

  // Writes tried after the failed one. Once SQLite has ended the transaction, the connection is
  // back in autocommit mode, where each of these would be stored on its own if the store did not
  // refuse it.
  struct Later {
    std::string name;
    std::function<errors::Status(Store&)> write;
  };
  const Later later[] = {
      {"add sanction",
       [](Store& s) -> errors::Status {
         auto id = s.AddSanction(Ban("192.0.2.5", 100, 200));
         if (!id) return errors::Fail(id.error());
         return {};
       }},
      {"note hits", [](Store& s) { return s.NoteHits(1, 1, FromUnixSeconds(150)); }},
      {"end sanction",
       [](Store& s) { return s.EndSanction(2, FromUnixSeconds(150), "operator", "x"); }},
      {"save health", [](Store& s) { return s.SaveHealth({}, FromUnixSeconds(150)); }},
      {"settle report",
       [](Store& s) { return s.SettleReport(1, "sent", "", 0, FromUnixSeconds(150)); }},
  };
  {
    FileSizeLimit tight(limit);
    auto failed = store->AddSanction(huge);
    ASSERT_FALSE(failed.has_value()) << "the write fit under the limit";
    EXPECT_TRUE(failed.error().message().starts_with("store: add sanction: "))
        << failed.error().message();
    for (const Later& w : later) {
      auto st = w.write(*store);
      ASSERT_FALSE(st.has_value()) << w.name << " went in outside the batch";
      // The limit is still in force here, so a failure alone would prove little. The text shows
      // that the write was turned away because of the dead batch and not because it ran into the
      // limit as well.
      EXPECT_NE(st.error().message().find("the batch was rolled back after a failed statement"),
                std::string::npos)
          << w.name << ": " << st.error().message();
    }
  }
  // Nothing of the dead batch is stored, not even what its later writes
  // would have put in one by one.
  auto committed = store->Commit();
  // Commit reports the loss even though the failing write already did, so a caller that checks
  // only the commit still learns that nothing was stored. It also closes the batch.
  ASSERT_FALSE(committed.has_value());
  EXPECT_TRUE(committed.error().message().starts_with("store: commit: the batch was rolled back"))
      << committed.error().message();
  EXPECT_FALSE(store->InBatch());
  // The two rows from before the batch are still there, while id 3 went with the rollback.
  EXPECT_EQ(*store->LastSanctionID(), 2);
  auto health = store->Health();
  ASSERT_TRUE(health.has_value());
  // The read itself succeeds and holds no value: the "save health" write from the list left
  // nothing behind.
  EXPECT_FALSE(health->has_value());

  // A new batch works again and numbers on past every id the view gave.
  ASSERT_TRUE(store->Begin().has_value());
  auto next = store->AddSanction(Ban("192.0.2.6", 100, 200));
  ASSERT_TRUE(next.has_value());
  // Id 3 went to the row rolled back and 4 to the huge one that failed. The comparison is "greater
  // than" and not "equal to 5", which leaves open whether the refused add in the list used up a
  // number as well.
  EXPECT_GT(*next, 4);
  ASSERT_TRUE(store->Commit().has_value());
}

TEST(Batch, ADeadBatchIsReplacedByBegin) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE(store->Begin().has_value());
  Sanction huge = Ban("192.0.2.4", 100, 200);
  huge.report_comment = std::string(16 << 20, 'x');
  {
    // The same limit as in the test above: the larger file plus 8192 bytes. The scope ends before
    // Begin, so the new batch can write freely.
    FileSizeLimit tight(
        std::max(std::filesystem::file_size(path), std::filesystem::file_size(path + "-wal")) +
        8192);
    ASSERT_FALSE(store->AddSanction(huge).has_value());
  }
  // Begin without a Commit between: the dead batch goes, a live one comes.
  ASSERT_TRUE(store->Begin().has_value());
  ASSERT_TRUE(store->AddSanction(Ban("192.0.2.5", 100, 200)).has_value());
  ASSERT_TRUE(store->Commit().has_value());
  // The failed insert had used up id 1, so the only stored row has id 2. The list below confirms
  // that there is one row and not two.
  EXPECT_EQ(*store->LastSanctionID(), 2);
  auto rows = store->SanctionsAfter(0, 0);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().value.ToString(), "192.0.2.5/32");
}

TEST(Open, ConcurrentFirstOpensOfANewFileAllSucceed) {
  // The switch to write-ahead logging answers busy at once when two first
  // opens meet; the race is narrow, so it is run a few times.
  constexpr int kRounds = 12;
  // Eight threads per round, each opening the same path. Every round has a directory of its own,
  // because only the first opens of a file that does not exist yet can meet in this race.
  constexpr int kOpeners = 8;
  for (int round = 0; round < kRounds; ++round) {
    TestDir dir;
    const std::string path = dir.File("agent.db");
    std::atomic<bool> go{false};
    // One slot per thread, sized before the threads start. Each thread writes only its own element
    // and the vector does not grow, so no lock is needed.
    std::vector<std::string> failures(kOpeners);
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs;
      // the rest is shared by reference and outlives the threads.
      openers.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto store = Store::Open(path);
        if (!store) failures[i] = store.error().message();
      });
    }
    // Released only after all threads have been created, so that their opens fall together instead
    // of being spread over the time it takes to start them.
    go = true;
    // All threads are joined before the slots are read, and the checks run on the test's own
    // thread.
    for (std::thread& t : openers) t.join();
    for (int i = 0; i < kOpeners; ++i) {
      EXPECT_EQ(failures[i], "") << "round " << round << ", opener " << i;
    }
  }
}

TEST(Open, ReadWriteOpensNarrowAFileOthersCouldRead) {
  struct Case {
    std::string name;
    std::function<errors::Result<Store>(const std::string&)> open;
    bool narrows;
  };
  const Case cases[] = {
      {"main view", Store::Open, true},
      {"read-write view", Store::OpenReadWriteNoMigrate, true},
      {"read-only view", Store::OpenReadOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string path = dir.File("agent.db");
    ASSERT_TRUE(Store::Open(path).has_value());
    // A connection kept open keeps the -wal and -shm on disk.
    auto holder = OpenRaw(path);
    // A write through the held connection makes sure that both side files exist, so that the chmod
    // calls below have something to change.
    ASSERT_TRUE(holder.Exec("INSERT INTO meta (key, value) VALUES ('x', 'y')").has_value());
    // A different mode for each file, each with some access beyond the owner's. The note quotes
    // the old modes, so distinct ones show that each was matched to the right file.
    const std::pair<std::string, mode_t> modes[] = {{"", 0644}, {"-wal", 0664}, {"-shm", 0604}};
    for (const auto& [suffix, mode] : modes) ASSERT_EQ(chmod((path + suffix).c_str(), mode), 0);

    auto store = c.open(path);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    for (const auto& [suffix, mode] : modes) {
      // A view that narrows must bring all three files to 0600; the read-only view must leave each
      // with the mode it was given.
      EXPECT_EQ(TestDir::ModeOf(path + suffix), c.narrows ? 0600 : static_cast<int>(mode))
          << suffix;
    }
    const std::vector<std::string> notes = store->TakeNotes();
    // The read-only view changes nothing and so has nothing to report.
    if (!c.narrows) {
      EXPECT_TRUE(notes.empty());
      continue;
    }
    // One note covers all three files, each named with the mode it had before. Taking the notes
    // empties them, so the second call returns none.
    ASSERT_EQ(notes.size(), 1u);
    for (const std::string suffix :
         {"agent.db (was 0644)", "agent.db-wal (was 0664)", "agent.db-shm (was 0604)"}) {
      EXPECT_NE(notes[0].find(suffix), std::string::npos) << notes[0];
    }
    EXPECT_TRUE(store->TakeNotes().empty()) << "said twice";
    // Once narrowed, a later open has nothing to say.
    auto again = c.open(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->TakeNotes().empty());
  }
}

// The state file in a directory every user may write to: another user's
// link at agent.db, agent.db-wal or agent.db-shm is refused by every view,
// with a message naming it; the link's target keeps its content and mode
// (no schema written into it, nothing narrowed, no -wal or -shm of it
// removed).
TEST(Open, ALinkAtTheStateFileOrItsSideFilesIsRefused) {
  TestDir dir;
  const std::string shared = dir.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  // mkdir applies the process's umask to the mode it is given, so a separate chmod is needed to
  // get the full 01777: writable by everyone, with the sticky bit set.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string path = shared + "/agent.db";
  const std::string victim = dir.File("victim.db");
  struct Case {
    std::string name;
    std::function<errors::Result<Store>(const std::string&)> open;
  };
  const Case views[] = {
      {"main view", Store::Open},
      {"read-write view", Store::OpenReadWriteNoMigrate},
      {"read-only view", Store::OpenReadOnly},
  };
  for (const Case& view : views) {
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(view.name + " link at agent.db" + suffix);
      // Each of the nine combinations of view and link starts from a new directory, so nothing an
      // earlier one left behind can decide the outcome.
      std::filesystem::remove_all(shared);
      ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
      ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
      // A link at a side file is only met if there is a proper database next to it, so one is made
      // first. With the empty suffix the link takes the place of agent.db itself and no database
      // is needed.
      if (!suffix.empty()) {
        ASSERT_TRUE(Store::Open(path).has_value());
      }
      for (const std::string companion : {"", "-wal", "-shm"}) {
        std::filesystem::remove(victim + companion);
      }
      std::ofstream(victim) << "precious\n";
      // Gives the target a -wal of its own. An open that followed the link could treat it as the
      // log of that database and change or delete it, which the content check below would notice.
      std::ofstream(victim + "-wal") << "its own wal\n";
      ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
      // Makes room for the link. The side files are usually gone already, as the store closed
      // above was the last connection; remove returns false for a missing file instead of
      // throwing.
      std::filesystem::remove(path + suffix);
      ASSERT_EQ(::symlink(victim.c_str(), (path + suffix).c_str()), 0);

      auto store = view.open(path);
      ASSERT_FALSE(store.has_value());
      // The message must name the link by the path that was refused, suffix included: for a link
      // at the log that is the path ending in agent.db-wal, not the database path the caller
      // passed in.
      EXPECT_NE(store.error().message().find(path + suffix + ": a symbolic link — not followed"),
                std::string::npos)
          << store.error().message();
      EXPECT_EQ(TestDir::Read(victim), "precious\n");
      EXPECT_EQ(TestDir::ModeOf(victim), 0644);
      EXPECT_EQ(TestDir::Read(victim + "-wal"), "its own wal\n");
      // A -shm next to the target would mean that SQLite had opened the target as a database, even
      // if its content had stayed the same.
      EXPECT_FALSE(std::filesystem::exists(victim + "-shm"));
    }
  }
}

}  // namespace
}  // namespace korvantile::store
