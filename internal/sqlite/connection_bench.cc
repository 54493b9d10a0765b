// Cost of the access layer's hot paths: cached inserts inside one
// transaction, and an indexed point lookup copied out as a Row.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string>

#include "internal/sqlite/connection.h"
#include "internal/sqlite/transaction.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::sqlite {
namespace {

// Address yields a different text for each number below 2^24, so 200000 rows give 200000 distinct
// values and a lookup matches exactly one of them.
constexpr int kLookupRows = 200000;

std::string Address(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "10.%d.%d.%d/32", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  return buf;
}

// The schema goes through Exec without arguments, the form that accepts several commands in one
// text. The result is moved out because a Connection cannot be copied.
Connection OpenIn(const testutil::TempDir& dir) {
  OpenOptions options;
  options.path = dir.File("bench.db");
  auto conn = Connection::Open(options);
  if (!conn) std::abort();
  auto schema = conn->Exec(
      "CREATE TABLE IF NOT EXISTS s (id INTEGER PRIMARY KEY, value TEXT NOT NULL, start_at INTEGER "
      "NOT NULL,"
      "  end_at INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS s_value ON s (value);"
      "CREATE TABLE IF NOT EXISTS e (sid INTEGER NOT NULL, at INTEGER NOT NULL, raw TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS e_sid ON e (sid);");
  if (!schema) std::abort();
  return std::move(*conn);
}

// One row and three child rows per iteration, committed every 1000 rows.
void BM_InsertWithThreeChildren(benchmark::State& state) {
  testutil::TempDir dir;
  Connection conn = OpenIn(dir);
  const std::string raw(200, 'x');
  std::optional<Transaction> tx;
  int i = 0;
  for (auto _ : state) {
    if (!tx) tx.emplace(std::move(Transaction::Begin(conn).value()));
    std::string value = Address(i);
    if (!conn.Exec("INSERT INTO s (value, start_at, end_at) VALUES (?, ?, ?)", value, i, i + 600))
      std::abort();
    // Read before the child inserts, since each of them replaces the connection's last rowid.
    int64_t sid = conn.LastInsertRowid();
    for (int k = 0; k < 3; ++k) {
      if (!conn.Exec("INSERT INTO e (sid, at, raw) VALUES (?, ?, ?)", sid, i, raw)) std::abort();
    }
    // i counts finished iterations here, so the commit falls after the 1000th, 2000th and so on,
    // and the next iteration opens a new transaction.
    if (++i % 1000 == 0) {
      if (!tx->Commit()) std::abort();
      tx.reset();
    }
  }
  // Commits the rows left over when the iteration count is no multiple of 1000; this runs outside
  // the timed loop.
  if (tx && !tx->Commit()) std::abort();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertWithThreeChildren);

void BM_IndexedLookup(benchmark::State& state) {
  testutil::TempDir dir;
  Connection conn = OpenIn(dir);
  {
    auto tx = Transaction::Begin(conn).value();
    for (int i = 0; i < kLookupRows; ++i) {
      if (!conn.Exec("INSERT INTO s (value, start_at, end_at) VALUES (?, ?, ?)", Address(i), i,
                     i + 600)) {
        std::abort();
      }
    }
    if (!tx.Commit()) std::abort();
  }
  // The fixed seed makes each run look up the same sequence of rows.
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, kLookupRows - 1);
  for (auto _ : state) {
    std::string value = Address(pick(rng));
    auto row = conn.QueryOne(
        "SELECT id, value, start_at, end_at FROM s WHERE value = ? AND end_at > ? LIMIT 1", value,
        0);
    if (!row || !row->has_value()) std::abort();
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_IndexedLookup);

}  // namespace
}  // namespace korvantile::sqlite

BENCHMARK_MAIN();
