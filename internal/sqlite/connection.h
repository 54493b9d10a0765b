// Connection is one open SQLite database connection (one sqlite3*), closed
// by its destructor, with a cache of prepared statements keyed by SQL text.
//
// Every value reaches SQL as a positional parameter ("?"): the helpers take
// the arguments after the SQL text, either as a list of Bindable values
//   conn.Exec("UPDATE t SET a = ? WHERE id = ?", a, id);
// or as a list of Values
//   conn.Exec("UPDATE t SET a = ? WHERE id = ?", {Value(a), Value(id)});
// and fail unless the number of arguments matches the statement's. With
// arguments, the SQL text must hold one command; Exec without arguments runs
// every command of the text in order and refuses a command that takes
// parameters.
//
// Opening applies the settings of OpenOptions on the new connection:
// extended result codes, busy_timeout, journal_mode=WAL (read-write only),
// synchronous=FULL, temp_store=MEMORY, foreign_keys.
//
// Not safe for concurrent use: one thread at a time (it may move between
// threads, as a Pool does). Statements leased from the cache must be
// destroyed before the connection. Movable, not copyable.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sqlite/open_options.h"
#include "internal/sqlite/row.h"
#include "internal/sqlite/sql_value.h"
#include "internal/sqlite/statement.h"

struct sqlite3;

namespace korvantile::sqlite {

class Connection {
 public:
  // Opens options.path as described in OpenOptions. A read-only or
  // read-write open of a missing file fails with Code::kNotFound.
  static errors::Result<Connection> Open(const OpenOptions& options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every command of `sql` in order, discarding rows; stops at the
  // first failure (commands before it stay done unless a transaction
  // around them is rolled back). A command with parameters is a failure.
  errors::Status Exec(std::string_view sql);

  // Runs the one command of `sql` with `args` bound, discarding rows.
  template <Bindable... Args>
  errors::Status Exec(std::string_view sql, const Args&... args) {
    auto stmt = PrepareCached(sql);
    if (!stmt) return errors::Fail(std::move(stmt.error()));
    if (auto s = stmt->BindAllBorrowed(args...); !s) return s;
    return stmt->Run();
  }
  errors::Status Exec(std::string_view sql, std::initializer_list<Value> args) {
    return Exec(sql, std::span<const Value>(args.begin(), args.size()));
  }

  // Runs the one write command of `sql` with `args` bound in a transaction
  // of its own whose commit does not wait for the disk (synchronous NORMAL
  // in WAL mode): a power cut may lose the write, never tear the file, and
  // the next commit that syncs syncs it too. For a row rewritten every few
  // seconds that is worth nothing once old; every other commit syncs as
  // the connection was opened to. When that setting cannot be put back the
  // connection is unfit for use (SyncAsOpened), and its pool closes it.
  // Inside a transaction, or on a connection that is not in WAL mode with
  // every commit synced, it is Exec.
  template <Bindable... Args>
  errors::Status ExecUnsynced(std::string_view sql, const Args&... args) {
    if (!LowerSync()) return Exec(sql, args...);
    errors::Status st = Exec(sql, args...);
    RestoreSync();
    return st;
  }

  // Every row of the one command of `sql`.
  template <Bindable... Args>
  errors::Result<std::vector<Row>> Query(std::string_view sql, const Args&... args) {
    std::vector<Row> rows;
    auto status = ForEach(
        sql, [&rows](const Statement& s) { rows.emplace_back(s.RowValues()); }, args...);
    if (!status) return errors::Fail(std::move(status.error()));
    return rows;
  }
  errors::Result<std::vector<Row>> Query(std::string_view sql, std::initializer_list<Value> args) {
    return Query(sql, std::span<const Value>(args.begin(), args.size()));
  }

  // The first row, or nullopt when there is none; further rows are ignored.
  template <Bindable... Args>
  errors::Result<std::optional<Row>> QueryOne(std::string_view sql, const Args&... args) {
    auto stmt = PrepareCached(sql);
    if (!stmt) return errors::Fail(std::move(stmt.error()));
    if (auto s = stmt->BindAllBorrowed(args...); !s) return errors::Fail(std::move(s.error()));
    auto row = stmt->Step();
    if (!row) return errors::Fail(std::move(row.error()));
    if (!*row) return std::optional<Row>();
    return std::optional<Row>(Row(stmt->RowValues()));
  }
  errors::Result<std::optional<Row>> QueryOne(std::string_view sql,
                                              std::initializer_list<Value> args) {
    return QueryOne(sql, std::span<const Value>(args.begin(), args.size()));
  }

  // Column 0 of the first row (NULL reads as 0 / ""); no row fails with
  // Code::kNotFound.
  template <Bindable... Args>
  errors::Result<int64_t> QueryInt64(std::string_view sql, const Args&... args) {
    auto row = QueryOne(sql, args...);
    if (!row) return errors::Fail(std::move(row.error()));
    if (!row->has_value()) return NoRows();
    return (*row)->Int64(0);
  }
  template <Bindable... Args>
  errors::Result<std::string> QueryText(std::string_view sql, const Args&... args) {
    auto stmt = PrepareCached(sql);
    if (!stmt) return errors::Fail(std::move(stmt.error()));
    if (auto s = stmt->BindAllBorrowed(args...); !s) return errors::Fail(std::move(s.error()));
    auto row = stmt->Step();
    if (!row) return errors::Fail(std::move(row.error()));
    if (!*row) return NoRows();
    return stmt->ColumnText(0);
  }
  errors::Result<int64_t> QueryInt64(std::string_view sql, std::initializer_list<Value> args) {
    return QueryInt64(sql, std::span<const Value>(args.begin(), args.size()));
  }
  errors::Result<std::string> QueryText(std::string_view sql, std::initializer_list<Value> args) {
    return QueryText(sql, std::span<const Value>(args.begin(), args.size()));
  }

  // Calls fn(const Statement&) for every row of the one command of `sql`;
  // the statement's column getters read the current row. When fn returns a
  // failed Status, stepping stops and that error is returned.
  template <typename Fn, Bindable... Args>
  errors::Status ForEach(std::string_view sql, Fn&& fn, const Args&... args) {
    auto stmt = PrepareCached(sql);
    if (!stmt) return errors::Fail(std::move(stmt.error()));
    if (auto s = stmt->BindAllBorrowed(args...); !s) return s;
    for (;;) {
      auto row = stmt->Step();
      if (!row) return errors::Fail(std::move(row.error()));
      if (!*row) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<Fn&, const Statement&>>) {
        fn(std::as_const(*stmt));
      } else {
        if (errors::Status s = fn(std::as_const(*stmt)); !s) return s;
      }
    }
  }

  // A statement of its own for the one command of `sql`, finalized when
  // the Statement ends.
  errors::Result<Statement> Prepare(std::string_view sql);
  // A statement leased from the cache (prepared on first use); when the
  // Statement ends it is reset, its bindings cleared, and it goes back to
  // the cache. When the cached statement is already leased (nested use of
  // the same text) or the cache is full, an owned statement is returned.
  errors::Result<Statement> PrepareCached(std::string_view sql);

  // Copies the whole database as this connection sees it (committed rows,
  // the write-ahead log's included) into a new file at `path`, created with
  // the mode of this connection's options, through SQLite's backup API. The
  // copy keeps the database's journal mode. Fails when `path` exists.
  errors::Status BackupTo(const std::string& path);

  // The rowid of the last successful INSERT on this connection.
  int64_t LastInsertRowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Whether a transaction is open (SQLite is not in autocommit mode).
  bool InTransaction() const;
  // Whether every commit syncs as the options say (false only after
  // ExecUnsynced could not put the setting back).
  bool SyncAsOpened() const;
  // Leaves the write-ahead log and shared-memory files at the path in place
  // when this connection closes (SQLite deletes them by name otherwise).
  void KeepSideFiles();

  const OpenOptions& options() const;
  sqlite3* handle() const;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  static std::unexpected<errors::Error> NoRows();
  // ExecUnsynced's halves: whether the commits stopped waiting for the
  // disk, and their setting put back.
  bool LowerSync();
  void RestoreSync();
  static errors::Result<std::string> SwitchToWal(Connection& conn, int busy_timeout_ms);

  std::unique_ptr<State> state_;
};

}  // namespace korvantile::sqlite
