#include "internal/store/migrate.h"

#include <string>
#include <string_view>

#include "internal/sqlite/schema_info.h"
#include "internal/sqlite/transaction.h"
#include "internal/store/bucket_rows.h"
#include "internal/store/schema.h"

namespace korvantile::store {
namespace {

// The meta key that holds the schema version as decimal text.
constexpr std::string_view kSchemaKey = "schema";

// One upgrade step from version `from` to from + 1. A guarded step adds its
// columns only when `guard_column` is missing from `guard_table`, because
// the base schema may already have created that table at its full layout.
struct Step {
  int from;
  std::string_view sql;  // "" for a step that only moves the version
  std::string_view guard_table = "";
  std::string_view guard_column = "";
};

constexpr Step kSteps[] = {
    {1, "ALTER TABLE positions ADD COLUMN cursor TEXT NOT NULL DEFAULT ''"},
    {2, ""},
    {3, "CREATE INDEX IF NOT EXISTS sanctions_value ON sanctions (value)"},
    {4, ""},
    {5, "CREATE INDEX IF NOT EXISTS sanctions_start ON sanctions (start_at)"},
    {6,
     "CREATE TABLE IF NOT EXISTS commands (id INTEGER PRIMARY KEY, verb TEXT NOT NULL, argument "
     "TEXT NOT NULL, "
     "requested_at INTEGER NOT NULL, done_at INTEGER, result TEXT NOT NULL DEFAULT '');"
     "CREATE INDEX IF NOT EXISTS commands_pending ON commands (done_at) WHERE done_at IS NULL"},
    {7,
     "ALTER TABLE sanctions ADD COLUMN enforced INTEGER NOT NULL DEFAULT 1;"
     "DROP TABLE IF EXISTS positions"},
    {8, "ALTER TABLE sanctions ADD COLUMN bucket TEXT NOT NULL DEFAULT ''"},
    {9,
     "ALTER TABLE sanctions ADD COLUMN report_state TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE sanctions ADD COLUMN report_at INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE sanctions ADD COLUMN report_tries INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE sanctions ADD COLUMN report_detail TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE sanctions ADD COLUMN report_score INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE sanctions ADD COLUMN report_comment TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE sanctions ADD COLUMN report_categories TEXT NOT NULL DEFAULT ''"},
    {10,
     "ALTER TABLE sanctions ADD COLUMN hits INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE sanctions ADD COLUMN last_hit_at INTEGER NOT NULL DEFAULT 0"},
    {11, "ALTER TABLE sanctions ADD COLUMN updated_at INTEGER NOT NULL DEFAULT 0"},
    {12, "ALTER TABLE sanctions ADD COLUMN threshold TEXT NOT NULL DEFAULT ''"},
    {13, "ALTER TABLE sanctions ADD COLUMN report_renew_at INTEGER NOT NULL DEFAULT 0"},
    {14, "ALTER TABLE evidence ADD COLUMN user TEXT NOT NULL DEFAULT ''", "evidence", "user"},
    {15, "ALTER TABLE evidence ADD COLUMN fields TEXT NOT NULL DEFAULT ''", "evidence", "fields"},
    {16, "ALTER TABLE controller ADD COLUMN order_cursor INTEGER NOT NULL DEFAULT 0", "controller",
     "order_cursor"},
    {17, "ALTER TABLE controller ADD COLUMN clock_skew INTEGER NOT NULL DEFAULT 0", "controller",
     "clock_skew"},
    {18, "ALTER TABLE controller ADD COLUMN controller_state TEXT NOT NULL DEFAULT ''",
     "controller", "controller_state"},
    {19,
     "ALTER TABLE sanctions ADD COLUMN lifted_by TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE sanctions ADD COLUMN lift_reason TEXT NOT NULL DEFAULT ''",
     "sanctions", "lifted_by"},
    {20,
     "ALTER TABLE sanctions ADD COLUMN need INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE sanctions ADD COLUMN prior INTEGER NOT NULL DEFAULT 0",
     "sanctions", "need"},
};
static_assert(std::size(kSteps) == kSchemaVersion - 1,
              "one step per version below the current one");

// The step that starts at the stored version text, or nullptr when the text
// is not exactly "1" to "20".
const Step* StepFor(std::string_view version) {
  for (const Step& step : kSteps) {
    if (version == std::to_string(step.from)) return &step;
  }
  return nullptr;
}

errors::Status SetVersion(sqlite::Connection& conn, int version) {
  return conn.Exec("UPDATE meta SET value = ? WHERE key = ?", std::to_string(version), kSchemaKey);
}

errors::Status RunStep(sqlite::Connection& conn, const Step& step) {
  bool add = true;
  if (!step.guard_column.empty()) {
    // A failing count is taken as "missing": the ALTER then says what is wrong.
    auto exists = sqlite::ColumnExists(conn, step.guard_table, step.guard_column);
    add = !exists || !*exists;
  }
  if (add && !step.sql.empty()) {
    if (auto s = conn.Exec(step.sql); !s) return s;
  }
  return SetVersion(conn, step.from + 1);
}

std::string StepName(int from) {
  return "store: migrate " + std::to_string(from) + "\u2192" + std::to_string(from + 1);
}

// Runs one step, or the final step when the file is current, in one
// transaction that first re-reads the version. Sets *done once current.
errors::Status Advance(sqlite::Connection& conn, bool* done) {
  auto tx = sqlite::Transaction::Begin(conn, sqlite::Transaction::Kind::kImmediate);
  if (!tx) return errors::FailWrap(std::move(tx.error()), "store: migrate");
  auto version = conn.QueryText("SELECT value FROM meta WHERE key = ?", kSchemaKey);
  if (!version) return errors::FailWrap(std::move(version.error()), "store: migrate");
  if (*version == std::to_string(kSchemaVersion)) {
    if (auto s = conn.Exec(kFinalSchema); !s)
      return errors::FailWrap(std::move(s.error()), "store: migrate");
    if (auto s = RecountBucketRows(conn); !s)
      return errors::FailWrap(std::move(s.error()), "store: migrate: bucket counts");
    if (auto s = tx->Commit(); !s) return errors::FailWrap(std::move(s.error()), "store: migrate");
    *done = true;
    return {};
  }
  const Step* step = StepFor(*version);
  if (step == nullptr) return errors::Fail(NewerSchemaError(*version));
  if (auto s = RunStep(conn, *step); !s)
    return errors::FailWrap(std::move(s.error()), StepName(step->from));
  if (auto s = tx->Commit(); !s)
    return errors::FailWrap(std::move(s.error()), StepName(step->from));
  return {};
}

}  // namespace

errors::Error NewerSchemaError(std::string_view stored) {
  return errors::Error("store: schema version " + std::string(stored) +
                           " is newer than this binary understands (" +
                           std::to_string(kSchemaVersion) + ")",
                       errors::Code::kInvalid);
}

errors::Status Migrate(sqlite::Connection& conn) {
  if (auto s = conn.Exec(kBaseSchema); !s)
    return errors::FailWrap(std::move(s.error()), "store: migrate");
  // A file without the key is taken to be current.
  if (auto s = conn.Exec("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO NOTHING",
                         kSchemaKey, std::to_string(kSchemaVersion));
      !s) {
    return errors::FailWrap(std::move(s.error()), "store: migrate");
  }
  // Each pass moves the version up by one, so the loop ends after at most
  // one pass per step and the final one.
  for (bool done = false; !done;) {
    if (auto s = Advance(conn, &done); !s) return s;
  }
  return {};
}

}  // namespace korvantile::store
