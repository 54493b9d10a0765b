#include "internal/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/file/owned.h"
#include "internal/sqlite/open_options.h"
#include "internal/store/bucket_rows.h"
#include "internal/store/migrate.h"
#include "internal/store/schema.h"
#include "internal/text/number.h"

namespace korvantile::store {
namespace {

sqlite::OpenOptions OptionsFor(const std::string& path, sqlite::Mode mode) {
  sqlite::OpenOptions options;
  options.path = path;
  options.mode = mode;
  // A read-only connection keeps only the busy timeout and memory temp
  // store; it can neither switch the journal mode nor needs flushing.
  options.wal = mode != sqlite::Mode::kReadOnly;
  options.synchronous_full = mode != sqlite::Mode::kReadOnly;
  options.temp_store_memory = true;
  return options;
}

// Whether a stored version text names a schema above this code's. Text that
// is not a number counts as 0 (accepted unchanged); a run of digits too long
// to read is still a version, and far above ours.
bool NewerThanKnown(std::string_view stored) {
  if (auto n = text::ParseInt(stored)) return *n > kSchemaVersion;
  return !stored.empty() && stored.find_first_not_of("0123456789") == std::string_view::npos;
}

// Bits no one but the owner may hold on the state file: it holds the
// controller's credential.
constexpr mode_t kOthersBits = 077;

// Takes group and other bits off the state file and its -wal and -shm,
// those that exist, through descriptors opened without following a link
// (a link there, or another user's file, is refused and named); a note
// naming what was narrowed, or nullopt when all were owner-only already.
errors::Result<std::optional<std::string>> NarrowToOwner(const std::string& path) {
  std::string narrowed;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    auto was = file::ClearModeBits(file, kOthersBits);
    if (!was) {
      if (was.error().Is(errors::Code::kPermission)) return errors::Fail(std::move(was.error()));
      return errors::FailWrap(std::move(was.error()), "narrowing the mode of " + file);
    }
    if (!*was) continue;
    narrowed += fmt::format("{}{} (was {:04o})", narrowed.empty() ? "" : ", ", file, **was);
  }
  if (narrowed.empty()) return std::nullopt;
  return "the state file holds the controller's credential; narrowed to owner-only: " + narrowed;
}

}  // namespace

Store::Store(Store&& other) noexcept
    : db_(std::move(other.db_)),
      checkpointer_(std::move(other.checkpointer_)),
      batch_(std::move(other.batch_)),
      dead_(std::exchange(other.dead_, std::nullopt)),
      begin_at_write_(std::exchange(other.begin_at_write_, false)),
      notes_(std::move(other.notes_)),
      writes_(std::exchange(other.writes_, 0)),
      wipe_log_(std::exchange(other.wipe_log_, false)),
      held_(std::move(other.held_)),
      held_bytes_(std::exchange(other.held_bytes_, 0)),
      held_sanctions_(std::exchange(other.held_sanctions_, 0)),
      hold_limit_(std::exchange(other.hold_limit_, 0)),
      held_full_(std::exchange(other.held_full_, false)),
      unkept_(std::exchange(other.unkept_, {})),
      carried_(std::exchange(other.carried_, {})),
      lost_(std::exchange(other.lost_, {})),
      held_cause_(std::exchange(other.held_cause_, std::nullopt)),
      next_sanction_id_(std::exchange(other.next_sanction_id_, 0)),
      fresh_sanction_id_(std::exchange(other.fresh_sanction_id_, 0)),
      sql_texts_(std::move(other.sql_texts_)),
      detect_only_view_(other.detect_only_view_),
      read_only_(other.read_only_),
      values_(std::move(other.values_)),
      values_due_(std::exchange(other.values_due_, false)),
      ahead_(std::move(other.ahead_)) {}

Store::~Store() { (void)Close(); }

errors::Result<Store> Store::Open(const std::string& path) {
  auto narrowed = NarrowToOwner(path);
  if (!narrowed) return errors::FailWrap(std::move(narrowed.error()), "store");
  // The view that writes most checkpoints on a thread of its own.
  auto checkpointer = std::make_unique<Checkpointer>();
  sqlite::OpenOptions options = OptionsFor(path, sqlite::Mode::kReadWriteCreate);
  options.on_wal_commit = checkpointer->Hook();
  auto pool = sqlite::Pool::Open(std::move(options));
  if (!pool) return errors::FailWrap(std::move(pool.error()), "store");
  checkpointer->Start(pool->get());
  Store store(std::move(*pool), /*read_only=*/false);
  store.checkpointer_ = std::move(checkpointer);
  if (*narrowed) store.notes_.push_back(std::move(**narrowed));
  auto conn = store.db_->Acquire();
  if (!conn) return errors::FailWrap(std::move(conn.error()), "store: migrate");
  if (auto s = Migrate(**conn); !s) return errors::Fail(std::move(s.error()));
  return store;
}

errors::Result<Store> Store::OpenReadOnly(const std::string& path) {
  return OpenExisting(path, sqlite::Mode::kReadOnly);
}

errors::Result<Store> Store::OpenReadWriteNoMigrate(const std::string& path) {
  return OpenExisting(path, sqlite::Mode::kReadWrite);
}

errors::Result<Store> Store::OpenExisting(const std::string& path, sqlite::Mode mode) {
  std::optional<std::string> note;
  if (mode != sqlite::Mode::kReadOnly) {
    auto narrowed = NarrowToOwner(path);
    if (!narrowed) return errors::FailWrap(std::move(narrowed.error()), "store");
    note = std::move(*narrowed);
  }
  auto pool = sqlite::Pool::Open(OptionsFor(path, mode));
  if (!pool) {
    // Parameters the access layer refuses (an empty path) are the open's
    // fault; everything SQLite says about the file is a failed read of it.
    if (pool.error().Is(errors::Code::kInvalid))
      return errors::FailWrap(std::move(pool.error()), "store");
    return errors::FailWrap(std::move(pool.error()), "store: reading " + path);
  }
  Store store(std::move(*pool), mode == sqlite::Mode::kReadOnly);
  if (auto s = store.CheckVersion(path); !s) return errors::Fail(std::move(s.error()));
  if (note) store.notes_.push_back(std::move(*note));
  return store;
}

errors::Status Store::CheckVersion(const std::string& path) {
  auto version = QueryRow("SELECT value FROM meta WHERE key = ?", "schema");
  if (version && !version->has_value()) {
    version = errors::Fail("no schema version is recorded", errors::Code::kNotFound);
  }
  if (!version) return errors::FailWrap(std::move(version.error()), "store: reading " + path);
  const std::string stored((**version).Text(0));
  if (NewerThanKnown(stored)) return errors::Fail(NewerSchemaError(stored));
  return {};
}

errors::Status Store::BackupTo(const std::string& path) {
  if (!db_) return errors::Fail("store: backup: the view is closed", errors::Code::kCanceled);
  auto conn = db_->Acquire();
  if (!conn) return errors::FailWrap(std::move(conn.error()), "store: backup");
  if (auto st = (*conn)->BackupTo(path); !st) {
    return errors::FailWrap(std::move(st.error()), "store: backup");
  }
  return {};
}

errors::Status Store::Drain(std::chrono::milliseconds wait) {
  if (!db_) return {};
  return db_->Drain(wait);
}

void Store::Resume() {
  if (db_) db_->Resume();
  // The path may name another file now, with rows of values of its own.
  if (values_) {
    values_.reset();
    values_due_ = true;
  }
}

void Store::KeepSideFiles() {
  if (db_) db_->KeepSideFiles();
}

errors::Status Store::Close() {
  Settle();
  ahead_.reset();
  values_.reset();
  batch_.reset();
  begin_at_write_ = false;
  dead_.reset();
  writes_ = 0;
  held_.clear();
  held_bytes_ = 0;
  held_sanctions_ = 0;
  fresh_sanction_id_ = 0;
  checkpointer_.reset();
  if (db_) {
    db_->Close();
    db_.reset();
  }
  return {};
}

errors::Error Store::DeadBatch(const errors::Error& cause) {
  return errors::Error("the batch was rolled back after a failed statement (" + cause.message() +
                           "); none of its writes are stored: begin a new batch",
                       cause);
}

errors::Status Store::Begin() {
  Settle();
  if ((batch_ && !dead_) || begin_at_write_) return {};
  batch_.reset();
  dead_.reset();
  writes_ = 0;
  if (!db_) return errors::Fail("store: begin: the view is closed");
  // A read-write batch with nothing kept to write takes its lock at its
  // first write.
  if (!read_only_ && held_.empty()) {
    begin_at_write_ = true;
    return {};
  }
  auto conn = db_->Acquire();
  if (!conn) return errors::FailWrap(std::move(conn.error()), "store: begin");
  const auto kind =
      read_only_ ? sqlite::Transaction::Kind::kDeferred : sqlite::Transaction::Kind::kImmediate;
  auto tx = sqlite::Transaction::Begin(**conn, kind);
  if (!tx) return errors::FailWrap(std::move(tx.error()), "store: begin");
  batch_ = std::make_unique<Batch>(Batch{std::move(*conn), std::move(*tx)});
  if (auto st = WriteKept(); !st) {
    batch_.reset();
    dead_.reset();
    writes_ = 0;
    return errors::FailWrap(std::move(st.error()), "store: begin: writing what was kept");
  }
  return {};
}

errors::Status Store::StartBatch() {
  begin_at_write_ = false;
  if (!db_) return errors::Fail("store: begin: the view is closed");
  auto conn = db_->Acquire();
  if (!conn) return errors::FailWrap(std::move(conn.error()), "store: begin");
  auto tx = sqlite::Transaction::Begin(**conn, sqlite::Transaction::Kind::kImmediate);
  if (!tx) {
    if (hold_limit_ > 0) held_cause_ = tx.error();
    return errors::FailWrap(std::move(tx.error()), "store: begin");
  }
  batch_ = std::make_unique<Batch>(Batch{std::move(*conn), std::move(*tx)});
  return {};
}

errors::Status Store::WriteKept() {
  sqlite::Connection& conn = *batch_->conn;
  for (auto it = held_.begin(); it != held_.end();) {
    auto st = conn.Exec(it->sql, std::span<const sqlite::Value>(it->args));
    if (st) {
      ++writes_;
      ++it;
      continue;
    }
    if (MayPass(st.error())) {
      held_cause_ = st.error();
      return st;
    }
    // Refused for good: it can never go in, and keeping it would stop
    // everything after it.
    ++lost_.writes;
    lost_.sanctions += it->sanction ? 1 : 0;
    held_bytes_ -= it->bytes;
    held_sanctions_ -= it->sanction ? 1 : 0;
    it = held_.erase(it);
  }
  return {};
}

errors::Status Store::Commit() {
  Settle();
  begin_at_write_ = false;
  if (!batch_) {
    writes_ = 0;
    if (held_.empty()) return {};
    Carry();
    return errors::Fail(errors::Error(
        fmt::format("store: commit: {} writes kept, not stored yet: {}", held_.size(),
                    held_cause_ ? held_cause_->message() : "no batch is open"),
        held_cause_ ? *held_cause_ : errors::Error("no batch is open")));
  }
  std::unique_ptr<Batch> batch = std::move(batch_);
  writes_ = 0;
  if (dead_) {
    Carry();
    return errors::FailWrap(*std::exchange(dead_, std::nullopt), "store: commit");
  }
  // The batch's rows go into the bucket counts with it. A fold that fails
  // alone leaves them to the next one (readers count the rows after the
  // counts' id themselves); one that ended the transaction fails the
  // commit below.
  (void)FoldBucketRows(*batch->conn);
  if (auto s = batch->tx.Commit(); !s) {
    if (hold_limit_ > 0) held_cause_ = s.error();
    Carry();
    return errors::FailWrap(std::move(s.error()), "store: commit");
  }
  held_.clear();
  held_bytes_ = 0;
  held_sanctions_ = 0;
  held_full_ = false;
  unkept_ = {};
  carried_ = {};
  held_cause_.reset();
  batch.reset();
  if (wipe_log_) WipeLog();
  // A filter dropped with the file it knew is made again now that the file
  // holds every row.
  if (values_due_) (void)KnowValues();
  return {};
}

void Store::Carry() {
  if (hold_limit_ <= 0) return;
  carried_ = {static_cast<int64_t>(held_.size()), held_sanctions_};
  lost_.writes += unkept_.writes;
  lost_.sanctions += unkept_.sanctions;
  unkept_ = {};
}

bool Store::MayPass(const errors::Error& err) {
  return err.Is(errors::Code::kIO) || err.Is(errors::Code::kPermission) ||
         err.Is(errors::Code::kBusy);
}

void Store::KillBatch(const errors::Error& cause) {
  if (!dead_) dead_ = DeadBatch(cause);
  if (batch_->conn->InTransaction()) (void)batch_->tx.Rollback();
}

void Store::Keep(HeldWrite w) {
  // The text is shared by every write of the statement (Intern).
  w.bytes = static_cast<int64_t>(sizeof(HeldWrite) + w.args.size() * sizeof(sqlite::Value));
  for (const sqlite::Value& v : w.args) w.bytes += static_cast<int64_t>(v.Text().size());
  // The health row is written whole every few seconds: only the latest
  // matters, so it takes the place of the one kept before it.
  if (w.sql.starts_with(kWriteHealth)) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      if (it->sql != w.sql) continue;
      held_bytes_ += w.bytes - it->bytes;
      *it = std::move(w);
      return;
    }
  }
  if (held_full_ || held_bytes_ + w.bytes > hold_limit_) {
    held_full_ = true;
    ++unkept_.writes;
    unkept_.sanctions += w.sanction ? 1 : 0;
    return;
  }
  held_bytes_ += w.bytes;
  held_sanctions_ += w.sanction ? 1 : 0;
  held_.push_back(std::move(w));
}

errors::Result<Store::Written> Store::ExecKept(std::string_view sql, std::string_view kept,
                                               std::vector<sqlite::Value> args, bool unstarted,
                                               Ahead ahead) {
  HeldWrite w{kept, std::move(args)};
  w.sanction = kept.starts_with(kInsertSanction);
  if (ahead != Ahead::kNo && !unstarted && CanRunAhead()) {
    ++writes_;
    ahead_->Post(&*batch_->conn, sql, std::move(w), ahead == Ahead::kAfterPrevious);
    return Written{.kept = true};
  }
  Settle();
  // Behind what is kept a write waits its turn: in a dead batch, or outside
  // a batch while anything is kept.
  const bool now = !unstarted && (batch_ ? !dead_ : held_.empty());
  if (now) {
    auto written = WithConnection([&](sqlite::Connection& conn) -> errors::Result<Written> {
      if (auto st = conn.Exec(sql, std::span<const sqlite::Value>(w.args)); !st) {
        return errors::Fail(std::move(st.error()));
      }
      return Written{conn.LastInsertRowid(), conn.Changes()};
    });
    if (written) {
      // Outside a batch the write is stored already.
      if (batch_) {
        Keep(std::move(w));
        ++writes_;
      }
      return written;
    }
    if (!MayPass(written.error())) return written;
    held_cause_ = written.error();
    if (batch_) KillBatch(written.error());
  }
  Keep(std::move(w));
  if (batch_) ++writes_;
  return Written{.kept = true};
}

std::string_view Store::Intern(std::string_view sql) {
  auto it = sql_texts_.find(sql);
  if (it == sql_texts_.end()) it = sql_texts_.emplace(sql).first;
  return *it;
}

errors::Result<Store::Written> Store::ExecList(std::string_view sql, std::string_view kept,
                                               std::vector<sqlite::Value> args, Ahead ahead) {
  if (hold_limit_ <= 0) return Exec(sql, std::span<const sqlite::Value>(args));
  // As Exec: a batch whose transaction cannot be begun keeps the write.
  const bool unstarted = begin_at_write_ && !StartBatch();
  return ExecKept(sql, Intern(kept), std::move(args), unstarted, ahead);
}

void Store::Settle() {
  if (!ahead_ || ahead_->Idle()) return;
  // Whether the write before was refused for good.
  bool refused = false;
  for (WriteAhead::Outcome& o : ahead_->Settle()) {
    // What ExecKept does after running a write at once, for each in turn.
    if (o.nothing) {
      --writes_;
      continue;
    }
    if (o.after_failed && refused) {
      // Its sanction was refused: kept, the lines could land under another
      // view's row of the same id.
      --writes_;
      ++lost_.writes;
      continue;
    }
    refused = false;
    if (!o.ran || !o.failed) {
      Keep(std::move(o.write));
      continue;
    }
    if (MayPass(*o.failed)) {
      held_cause_ = *o.failed;
      if (batch_) KillBatch(*o.failed);
      Keep(std::move(o.write));
      continue;
    }
    // Refused for good: its call returned long ago, so it is lost as a
    // kept write refused when written again is.
    refused = true;
    --writes_;
    ++lost_.writes;
    lost_.sanctions += o.write.sanction ? 1 : 0;
    if (batch_ && !dead_ && !batch_->conn->InTransaction()) dead_ = DeadBatch(*o.failed);
  }
}

errors::Status Store::KnowValues() {
  values_.reset();
  values_due_ = false;
  auto rows = QueryRow("SELECT COUNT(*) FROM sanctions");
  if (!rows) return errors::FailWrap(std::move(rows.error()), "store: the sanctioned values");
  const int64_t n = rows->has_value() ? (**rows).Int64(0) : 0;
  ValueFilter filter(std::max<size_t>(kValuesAtLeast, 2 * static_cast<size_t>(n)));
  errors::Status read = Query("SELECT value FROM sanctions",
                              [&filter](const sqlite::Statement& row) {
                                filter.Add(row.ColumnTextView(0));
                              });
  if (!read) return errors::FailWrap(std::move(read.error()), "store: the sanctioned values");
  values_.emplace(std::move(filter));
  return {};
}

errors::Result<int64_t> Store::NextSanctionID() {
  if (next_sanction_id_ == 0) {
    auto row = QueryRow("SELECT COALESCE(MAX(id), 0) FROM sanctions");
    if (!row) return errors::Fail(std::move(row.error()));
    next_sanction_id_ = (row->has_value() ? (**row).Int64(0) : 0) + 1;
  }
  return next_sanction_id_++;
}

}  // namespace korvantile::store
