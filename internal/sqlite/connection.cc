#include "internal/sqlite/connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/file/owned.h"
#include "internal/file/path.h"
#include "internal/sqlite/file_uri.h"
#include "internal/sqlite/sqlite_error.h"

namespace korvantile::sqlite {
namespace {

// Lets the statement cache be searched with a string_view, without
// building a std::string for every lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// SQLite counts every allocation it makes under one global mutex unless
// told not to; nothing in the system reads those counts, and on a flood the
// counting was a fortieth of the main loop. It is switched off once, before
// the library's first use (SQLite refuses the call afterwards, so a program
// that wants the counts, such as a benchmark, sets them on before opening).
void ConfigureLibrary() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)configured;
}

// SQLite's write-ahead log hook: hands the log's length to the options'
// on_wal_commit and checkpoints when it asks for it, passively, as SQLite's
// own hook does (a busy checkpoint is no fault of the commit). Returning
// SQLITE_OK tells SQLite the commit is fine.
int WalCommitted(void* options, sqlite3* db, const char* schema, int frames) {
  if (static_cast<const OpenOptions*>(options)->on_wal_commit(frames)) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

bool Blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Creates `path` with exactly `mode` when it does not exist, so that SQLite
// (which would create it with 0644 less the umask) opens a file that only
// its owner may read; SQLite copies the mode onto the -wal and -shm files.
// Nothing is created through a link: O_EXCL refuses any entry at path.
errors::Status CreateIfMissing(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return errors::Fail(errors::Error::FromErrno("creating " + path, errno));
  }
  // The umask may have narrowed the mode; set it exactly.
  const int rc = ::fchmod(fd, mode);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return errors::Fail(errors::Error::FromErrno("setting the mode of " + path, err));
  return {};
}

// SQLite opens the database, its -wal and its -shm by name. Each must be
// the file meant: no link, no file another user put there, and one that
// belongs to root or to this user (file::CheckOwnedPath, CheckTrusted).
errors::Status CheckFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto s = file::CheckOwnedPath(path + suffix); !s) return s;
    if (auto s = file::CheckTrusted(path + suffix); !s) return s;
  }
  return {};
}

// The path SQLite is given: its directory with every link resolved (a
// link there is the operator's layout), the file's own name as written.
// SQLite is then asked to follow no link at all, so a link put at the
// file's name between the checks and the open is refused, not followed.
std::string ResolvedDirectory(const std::string& path) {
  const std::string dir = file::RealPath(file::DirName(path));
  if (dir.empty()) return path;
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return file::JoinPath(dir, name);
}

int OpenFlags(Mode mode) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  switch (mode) {
    case Mode::kReadOnly:
      return flags | SQLITE_OPEN_READONLY;
    case Mode::kReadWrite:
      return flags | SQLITE_OPEN_READWRITE;
    case Mode::kReadWriteCreate:
      break;
  }
  return flags | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
}

// How long to wait between tries of the switch to write-ahead logging.
constexpr std::chrono::milliseconds kWalRetryPause{5};

}  // namespace

// Switching the journal mode takes an exclusive lock and, unlike other
// statements, answers busy at once instead of waiting on the busy handler:
// two first opens of a new file at the same moment would fail. It is tried
// again until the busy time-out has passed.
errors::Result<std::string> Connection::SwitchToWal(Connection& conn, int busy_timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_timeout_ms);
  for (;;) {
    auto mode = conn.QueryText("PRAGMA journal_mode = WAL");
    if (mode || !mode.error().Is(errors::Code::kBusy) ||
        std::chrono::steady_clock::now() >= deadline) {
      return mode;
    }
    std::this_thread::sleep_for(kWalRetryPause);
  }
}

struct Connection::State {
  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  ~State() {
    for (auto& [sql, slot] : cache) sqlite3_finalize(slot.stmt);
    // close_v2 defers the close while owned statements are still alive.
    sqlite3_close_v2(db);
  }

  sqlite3* db = nullptr;
  OpenOptions options;
  bool sync_lowered = false;  // ExecUnsynced could not put synchronous back
  // Node-based, so a leased statement's pointer to its slot's flag stays
  // valid while other texts are added.
  std::unordered_map<std::string, Slot, TextHash, std::equal_to<>> cache;
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

errors::Status Connection::BackupTo(const std::string& path) {
  // The copy is a database written in place like the one it copies: its
  // -wal and -shm must be this user's files, the file itself new (created
  // without following a link), and SQLite follows no link opening it.
  if (auto s = CheckFiles(path); !s) return errors::FailWrap(std::move(s.error()), "backup");
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
             state_->options.create_mode);
  if (fd < 0) return errors::Fail(errors::Error::FromErrno("creating " + path, errno));
  const int mode_rc = ::fchmod(fd, state_->options.create_mode);
  const int mode_err = errno;
  ::close(fd);
  if (mode_rc != 0) {
    return errors::Fail(errors::Error::FromErrno("setting the mode of " + path, mode_err));
  }
  auto uri = FileUri(ResolvedDirectory(path), Mode::kReadWrite);
  if (!uri) return errors::Fail(std::move(uri.error()));
  sqlite3* dest = nullptr;
  int rc = sqlite3_open_v2(uri->c_str(), &dest, OpenFlags(Mode::kReadWrite), nullptr);
  if (rc != SQLITE_OK) {
    errors::Error err = ErrorFromDb(dest, rc);
    sqlite3_close(dest);
    return errors::Fail(errors::Error("backup to " + path, std::move(err)));
  }
  sqlite3_busy_timeout(dest, state_->options.busy_timeout_ms);
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", state_->db, "main");
  if (backup == nullptr) {
    errors::Error err = ErrorFromDb(dest, sqlite3_errcode(dest));
    sqlite3_close(dest);
    return errors::Fail(errors::Error("backup to " + path, std::move(err)));
  }
  rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  std::optional<errors::Error> err;
  if (rc != SQLITE_DONE) err = ErrorFromDb(dest, rc);
  if (const int closed = sqlite3_close(dest); closed != SQLITE_OK && !err) {
    err = errors::Error("closing the copy", errors::Code::kIO);
  }
  if (err) return errors::Fail(errors::Error("backup to " + path, std::move(*err)));
  return {};
}

errors::Result<Connection> Connection::Open(const OpenOptions& options) {
  auto uri = FileUri(options.path, options.mode);
  if (!uri) return errors::Fail(std::move(uri.error()));
  if (auto s = CheckFiles(options.path); !s) return errors::Fail(std::move(s.error()));
  if (options.mode == Mode::kReadWriteCreate) {
    if (auto s = CreateIfMissing(options.path, options.create_mode); !s)
      return errors::Fail(std::move(s.error()));
  }
  uri = FileUri(ResolvedDirectory(options.path), options.mode);
  if (!uri) return errors::Fail(std::move(uri.error()));
  auto state = std::make_unique<State>();
  state->options = options;
  ConfigureLibrary();
  int rc = sqlite3_open_v2(uri->c_str(), &state->db, OpenFlags(options.mode), nullptr);
  if (rc != SQLITE_OK) return errors::Fail(ErrorFromDb(state->db, rc));
  sqlite3_extended_result_codes(state->db, 1);
  sqlite3_busy_timeout(state->db, options.busy_timeout_ms);
  // The hook takes the place of SQLite's own checkpoint after commits.
  if (state->options.on_wal_commit) sqlite3_wal_hook(state->db, WalCommitted, &state->options);

  Connection conn(std::move(state));
  if (options.wal && options.mode != Mode::kReadOnly) {
    auto mode = SwitchToWal(conn, options.busy_timeout_ms);
    if (!mode) return errors::Fail(std::move(mode.error()));
    if (*mode != "wal")
      return errors::Fail("journal_mode WAL refused: the file stays in mode " + *mode,
                          errors::Code::kIO);
  }
  if (options.synchronous_full) {
    if (auto s = conn.Exec("PRAGMA synchronous = FULL"); !s)
      return errors::Fail(std::move(s.error()));
  }
  if (options.temp_store_memory) {
    if (auto s = conn.Exec("PRAGMA temp_store = MEMORY"); !s)
      return errors::Fail(std::move(s.error()));
  }
  auto fk =
      conn.Exec(options.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  if (!fk) return errors::Fail(std::move(fk.error()));
  return conn;
}

void Connection::KeepSideFiles() {
  int on = 1;
  sqlite3_file_control(state_->db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
}

errors::Status Connection::Exec(std::string_view sql) {
  if (auto it = state_->cache.find(sql); it != state_->cache.end() && !it->second.in_use) {
    it->second.in_use = true;
    Statement stmt(state_->db, it->second.stmt, &it->second.in_use);
    if (auto s = stmt.CheckCount(0); !s) return s;
    return stmt.Run();
  }
  if (sql.size() > INT_MAX) return errors::Fail(ErrorFromDb(nullptr, SQLITE_TOOBIG));
  std::string_view rest = sql;
  bool first = true;
  while (!rest.empty()) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc =
        sqlite3_prepare_v3(state_->db, rest.data(), static_cast<int>(rest.size()), 0, &raw, &tail);
    if (rc != SQLITE_OK) return errors::Fail(ErrorFromDb(state_->db, rc));
    std::size_t used = static_cast<std::size_t>(tail - rest.data());
    rest.remove_prefix(used);
    if (raw == nullptr) {
      // Only a comment or an empty command (";") was consumed.
      if (used == 0) break;
      continue;
    }
    Statement stmt(state_->db, raw, nullptr);
    if (first && Blank(rest) && state_->cache.size() < state_->options.statement_cache_size &&
        !state_->cache.contains(sql)) {
      // A one-command text run often (BEGIN, COMMIT): keep it prepared.
      auto [it, added] = state_->cache.emplace(
          std::string(sql), State::Slot{std::exchange(stmt.stmt_, nullptr), true});
      stmt = Statement(state_->db, it->second.stmt, &it->second.in_use);
    }
    first = false;
    // No arguments are given here: a parameter would silently run as NULL.
    if (auto s = stmt.CheckCount(0); !s) return s;
    if (auto s = stmt.Run(); !s) return s;
  }
  return {};
}

errors::Result<Statement> Connection::Prepare(std::string_view sql) {
  if (sql.size() > INT_MAX) return errors::Fail(ErrorFromDb(nullptr, SQLITE_TOOBIG));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(state_->db, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, &tail);
  if (rc != SQLITE_OK) return errors::Fail(ErrorFromDb(state_->db, rc));
  if (raw == nullptr) return errors::Fail("SQL text holds no command", errors::Code::kInvalid);
  Statement stmt(state_->db, raw, nullptr);
  std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (!Blank(rest)) {
    // Comments after the command are fine; a second command is not, since
    // it would silently never run.
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v3(state_->db, rest.data(), static_cast<int>(rest.size()), 0, &next,
                            nullptr);
    if (rc != SQLITE_OK) return errors::Fail(ErrorFromDb(state_->db, rc));
    if (next != nullptr) {
      sqlite3_finalize(next);
      return errors::Fail("SQL text holds more than one command: " + std::string(sql),
                          errors::Code::kInvalid);
    }
  }
  return stmt;
}

errors::Result<Statement> Connection::PrepareCached(std::string_view sql) {
  auto it = state_->cache.find(sql);
  if (it != state_->cache.end()) {
    if (it->second.in_use) return Prepare(sql);
    it->second.in_use = true;
    return Statement(state_->db, it->second.stmt, &it->second.in_use);
  }
  auto stmt = Prepare(sql);
  if (!stmt || state_->cache.size() >= state_->options.statement_cache_size) return stmt;
  auto [slot, added] = state_->cache.emplace(
      std::string(sql), State::Slot{std::exchange(stmt->stmt_, nullptr), true});
  return Statement(state_->db, slot->second.stmt, &slot->second.in_use);
}

int64_t Connection::LastInsertRowid() const { return sqlite3_last_insert_rowid(state_->db); }

int64_t Connection::Changes() const { return sqlite3_changes64(state_->db); }

bool Connection::InTransaction() const { return sqlite3_get_autocommit(state_->db) == 0; }

bool Connection::SyncAsOpened() const { return !state_->sync_lowered; }

bool Connection::LowerSync() {
  const OpenOptions& o = state_->options;
  if (!o.wal || !o.synchronous_full || o.mode == Mode::kReadOnly || InTransaction() ||
      state_->sync_lowered) {
    return false;
  }
  return Exec("PRAGMA synchronous = NORMAL").has_value();
}

void Connection::RestoreSync() {
  if (!Exec("PRAGMA synchronous = FULL")) state_->sync_lowered = true;
}

const OpenOptions& Connection::options() const { return state_->options; }

sqlite3* Connection::handle() const { return state_->db; }

std::unexpected<errors::Error> Connection::NoRows() {
  return errors::Fail("query returned no rows", errors::Code::kNotFound);
}

}  // namespace korvantile::sqlite
