// Store is one task's view of the state file: a pool of SQLite connections,
// the open batch (one transaction grouping many writes) and the detect-only
// flag. The agent's main loop owns the one view that creates and upgrades the
// file (Open); side tasks and the operator's tool open views of their own
// that never upgrade (OpenReadOnly, OpenReadWriteNoMigrate).
//
// Every statement runs with positional parameters. With a batch open,
// statements run inside it and each successful write adds 1 to Writes();
// without one, each statement commits by itself. When a statement fails and
// SQLite has rolled the whole batch back by itself (a full disk, an I/O
// error), the batch is dead: every later write of it and its Commit fail
// with one error saying so, and nothing goes in outside a transaction, until
// the caller begins a new batch.
//
// Holding (HoldWrites, the agent's main view): a decision must not be lost
// because the disk is full or read-only for a while. From HoldWrites on,
// every write statement of the view is kept in memory with its arguments
// until the state file has taken it: a write that fails for a cause that
// may pass (a full or read-only disk, an I/O error, a lock) is kept and
// reported as done, and its batch is rolled back whole so that nothing of
// it goes in half; a batch whose commit fails keeps all its writes; while
// anything is kept, writes outside a batch join the keep instead of going
// in ahead of it. The next Begin writes what is kept first, in order, so
// the file takes the writes in the order they were made. What is kept is
// bounded in bytes: past the bound later writes are no longer kept (they
// still go in with their batch when it commits) until the keep has been
// stored, so nothing kept depends on a write that was not; a batch that
// then fails loses them, and TakeLost says how many. A write SQLite refuses
// for good (a constraint) is never kept: it could never go in.
//
// Sanction ids are given by the view, never twice by it, even when the
// batch that held one was rolled back, so a kept sanction keeps its id and
// whatever refers to it (evidence, the decider's memory) stays right.
//
// Writing ahead (WriteAhead, the agent's main view, which holds its
// writes): a new sanction row and the first evidence lines of a sanction
// the view has just added are run on a thread of their own inside the open
// batch, and the call returns as a kept write does. Every other use of the
// batch waits for them first, so the view reads its own writes and the
// keep, the dead batch and the counts come out as if they had run at once;
// Commit too, so a committed batch holds them. One of them that the file
// refuses for good is counted lost (TakeLost) instead of failing its call.
// The view also keeps a filter of the values its file holds rows of
// (ValueFilter), so that the count of a new offender's earlier bans
// (SanctionCountSince) needs neither a read nor a wait.
//
// A read-write view's batch
// takes the write lock at its first write (BEGIN IMMEDIATE, then the
// write), not when Begin is called: the lock is held only from the first
// write to the commit, so a batch left open while its owner reads logs
// keeps no other writer waiting, and reads before the first write go
// through the pool. A deferred batch that read first would fail its first
// write once another view had committed (SQLITE_BUSY_SNAPSHOT, which
// waiting does not cure), and the pass's writes would be lost. A read-only
// view's batch is deferred and reads one consistent snapshot from Begin.
//
// Threads: a Store serves one task at a time; its batch and counters are not
// guarded. The exceptions are ActiveSanctionsAfterPool and
// ActiveSanctionsForPool, which read committed rows through the pool and may
// be called from another task while the owner uses the view. The view Open
// makes copies its write-ahead log into the file on a thread of its own
// (Checkpointer), through its pool, never through the batch. Movable, not
// assignable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/addr.h"
#include "internal/sqlite/connection.h"
#include "internal/sqlite/pool.h"
#include "internal/sqlite/pooled_connection.h"
#include "internal/sqlite/transaction.h"
#include "internal/store/checkpointer.h"
#include "internal/store/command.h"
#include "internal/store/copies_ended.h"
#include "internal/store/enrolment.h"
#include "internal/store/evidence_added.h"
#include "internal/store/evidence_line.h"
#include "internal/store/health.h"
#include "internal/store/listing.h"
#include "internal/store/report_tally.h"
#include "internal/store/sanction.h"
#include "internal/store/stats.h"
#include "internal/store/time.h"
#include "internal/store/value_filter.h"
#include "internal/store/write_ahead.h"

namespace korvantile::store {

class Store {
 public:
  // The main read-write view: creates the file (mode 0600) when missing and
  // brings it to the current schema. On an upgrade failure the pool is
  // closed and the upgrade's error returned. An existing file (or its -wal
  // or -shm) that others may read is narrowed to its owner; Notes() says so.
  static errors::Result<Store> Open(const std::string& path);
  // A read-only view of an existing file; never upgrades. Refuses a schema
  // newer than this code understands.
  static errors::Result<Store> OpenReadOnly(const std::string& path);
  // A read-write view of an existing file; never creates or upgrades it.
  // Narrows the file's mode as Open does.
  static errors::Result<Store> OpenReadWriteNoMigrate(const std::string& path);

  Store(Store&& other) noexcept;
  Store& operator=(Store&&) = delete;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Closes the pool; an open batch is rolled back.
  errors::Status Close();

  // For writing the file back at its path while it is open (removed, or
  // its directory renamed, under a running agent). BackupTo copies the
  // database as this view sees it (committed rows) into a new file at
  // `path`. Drain closes every connection of the view once the lent ones
  // are back, waiting at most `wait` (a batch still open keeps its
  // connection lent: commit first); until Resume the view's statements wait
  // instead of opening one, and after it they open connections on whatever
  // file the path names then. Safe beside the view's other users.
  errors::Status BackupTo(const std::string& path);
  errors::Status Drain(std::chrono::milliseconds wait);
  void Resume();
  // From now on the view's connections leave the -wal and -shm at the path
  // alone when they close: the path names a file that is not the view's
  // (replaced by another hand, or another agent's), whose they may be.
  void KeepSideFiles();

  // What opening did that the caller should log once (the narrowing of the
  // file's mode); taking them empties the list.
  std::vector<std::string> TakeNotes() { return std::exchange(notes_, {}); }

  // Opens a batch unless a live one is open (then does nothing); a dead
  // batch is dropped first. Writes() is 0.
  errors::Status Begin();
  // Forgets the batch and zeroes Writes() first, then commits it; a failed
  // commit is rolled back and its error returned, so no batch stays open.
  // A dead batch fails with its error. With no batch it does nothing and
  // succeeds.
  errors::Status Commit();
  // Write statements that succeeded (or were kept) inside the open batch.
  int64_t Writes() const { return writes_; }
  bool InBatch() const { return batch_ != nullptr || begin_at_write_; }

  // Keeps the view's writes until the file takes them (see above), at most
  // limit_bytes of them.
  void HoldWrites(int64_t limit_bytes) { hold_limit_ = limit_bytes; }
  // Writes ahead (see above), and reads the values of the file's rows into
  // the filter; only a holding view does. A failed read leaves the view
  // without the filter, asking the file.
  errors::Status WriteAheadOn() {
    ahead_ = std::make_unique<WriteAhead>();
    return KnowValues();
  }
  // A count of writes, and of the sanctions among them (new rows).
  struct Kept {
    int64_t writes = 0;
    int64_t sanctions = 0;
  };
  // What failed commits left kept, waiting for a later batch; zero once
  // the file has taken it.
  Kept Carried() const { return carried_; }
  // Writes lost since the last call: not kept (past the bound) and their
  // batch failed, or kept and refused for good when written again.
  Kept TakeLost() { return std::exchange(lost_, {}); }
  // The bytes kept now (the open batch's writes included) and the bound.
  int64_t HeldBytes() const { return held_bytes_; }
  int64_t HoldLimit() const { return hold_limit_; }
  // The write-ahead log's checkpoints that failed so far (Checkpointer).
  Checkpointer::Failed CheckpointFailures() const {
    return checkpointer_ ? checkpointer_->Failures() : Checkpointer::Failed{};
  }

  // With true, the counting queries compare `enforced` with 0 (rows recorded
  // in detect-only state) instead of 1.
  void DetectOnlyView(bool on) { detect_only_view_ = on; }
  bool IsDetectOnlyView() const { return detect_only_view_; }

  // --- sanctions ---

  // Inserts a row for the sanction (its value canonicalised, bucket computed)
  // and returns the new id.
  errors::Result<int64_t> AddSanction(const Sanction& sanction);
  // Sets end and ports; origin too unless it is "".
  errors::Status UpdateSanction(int64_t id, Time end, const std::vector<uint16_t>& ports,
                                std::string_view origin);
  // Ends the row at `at` with who and why, only when it ends later than `at`.
  errors::Status EndSanction(int64_t id, Time at, std::string_view lifted_by,
                             std::string_view reason);
  // Adds count to hits and sets the last hit to at.
  errors::Status NoteHits(int64_t id, int64_t count, Time at);
  // The enforced sanction of exactly this value active at now that ends
  // last (the newest row of those ending together); nullopt (no error) when
  // there is none.
  errors::Result<std::optional<Sanction>> ActiveSanctionFor(std::string_view value, Time now);
  // Every enforced sanction of exactly this value active at now, latest end
  // first, newest row first among equal ends.
  errors::Result<std::vector<Sanction>> ActiveSanctionsFor(std::string_view value, Time now);
  // One page of active enforced bans with id > after_id, by id, at most
  // limit rows, each with what the ban is (ScanBan: id, value, ports,
  // origin, start, end, enforced; no counts or texts); always read through
  // the pool, never through the batch.
  // Safe to call from another task while the owner uses the view.
  errors::Result<std::vector<Sanction>> ActiveSanctionsAfterPool(Time now, int64_t after_id,
                                                                 int limit);
  // Every active enforced ban of exactly this value, as a page of
  // ActiveSanctionsAfterPool holds it; read through the pool, safe to call
  // from another task while the owner uses the view.
  errors::Result<std::vector<Sanction>> ActiveSanctionsForPool(std::string_view value, Time now);
  // The value's earlier bans that still count: enforced, not lifted, ending
  // at or after since, and started after the end of the value's latest lift.
  errors::Result<int64_t> SanctionCountSince(std::string_view value, Time since);
  // Every row with id > after_id by id, at most limit rows (<= 0: 200),
  // report categories included.
  errors::Result<std::vector<Sanction>> SanctionsAfter(int64_t after_id, int limit);
  // The whole history of one value, latest start first.
  errors::Result<std::vector<Sanction>> SanctionsForValue(std::string_view value);
  // Active ranges (enforced flag as the view counts) containing the address.
  errors::Result<std::vector<Sanction>> RangesCovering(netaddr::Addr address, Time now);
  // Every sanction of the value or of a range that contains it, whatever
  // its state: one lookup of the value index per prefix length, latest
  // start first.
  errors::Result<std::vector<Sanction>> SanctionsCovering(const netaddr::Prefix& value);
  // The sanctions of the values strictly inside the range, whatever their
  // state or, with active_at, those active then by the view's enforced
  // flag: the newest `shown` of them (latest start first) and their
  // number. Reads the value index over the spans TextSpansWithin gives
  // (every row when it gives none).
  errors::Result<Within> SanctionsWithin(const netaddr::Prefix& range, size_t shown,
                                         std::optional<Time> active_at = std::nullopt);
  // The highest id, 0 for an empty table.
  errors::Result<int64_t> LastSanctionID();

  // --- evidence ---

  // Stores the lines that are new for the sanction, within the bounds of
  // evidence_line.h, and reports how many it stored. On a failed insert the
  // lines stored before it stay (in the batch when one is open) and the
  // report carries both their number and the error; a failed read of the
  // stored lines reports 0 and the error.
  EvidenceAdded AddNewEvidence(int64_t sanction_id, std::span<const EvidenceLine> lines);
  // The same, without the count.
  errors::Status AddEvidence(int64_t sanction_id, std::span<const EvidenceLine> lines);
  // The lines make gives, stored as AddNewEvidence stores them, for the
  // sanction this view has just added. While the view writes ahead and that
  // row was run ahead, make runs on the write-ahead thread (it must hold
  // what it reads) and the lines go in right after the row, in the same
  // bounds: a failure then is counted lost (TakeLost); otherwise make runs
  // at once and the status is AddNewEvidence's.
  errors::Status AddFreshEvidence(int64_t sanction_id,
                                  std::function<std::vector<EvidenceLine>()> make);
  // The sanction's lines, oldest first; lines of one second in stored order.
  errors::Result<std::vector<EvidenceLine>> EvidenceFor(int64_t sanction_id);

  // --- reports ---

  // Owed reports with id > after_id, by id, at most limit (<= 0: 100). A row
  // is owed while its report_state is "", it was enforced, a report text was
  // composed and it names a single address.
  errors::Result<std::vector<Reportable>> UnreportedAfter(int64_t after_id, int limit);
  // Owed reports reopened after (since, after_id), by renewal time then id,
  // at most limit (<= 0: 100): renewed after since, or renewed within since's
  // second with an id above after_id, so that a reader following the list by
  // the last row it took loses none of the rows renewed in that second.
  errors::Result<std::vector<Reportable>> RenewedAfter(Time since, int64_t after_id, int limit);
  // The operator's tool: owed reports of bans started at or after since,
  // newest start first (then newest id), at most limit (<= 0: 100).
  errors::Result<std::vector<Reportable>> UnreportedSince(Time since, int limit);
  // How many reports UnreportedSince has to give in all.
  errors::Result<int64_t> UnreportedCount(Time since);
  // Records a report's outcome.
  errors::Status SettleReport(int64_t id, std::string_view state, std::string_view detail,
                              int64_t score, Time at);
  // Reopens a "sent" or "duplicate" report settled at or before
  // reported_before: owed again, renewed at `at`, detail cleared; true when
  // the row changed.
  errors::Result<bool> RenewReport(int64_t id, Time reported_before, Time at);
  // Over enforced rows that have a report state or are owed: the owed count
  // and the count of every other state.
  errors::Result<ReportTally> ReportCounts();
  // Rows of the value whose report was sent.
  errors::Result<int64_t> ReportedCount(std::string_view value);
  // Marks the value's sent reports "withdrawn" at `at` with detail; the
  // number changed.
  errors::Result<int64_t> WithdrawReports(std::string_view value, std::string_view detail, Time at);

  // --- the controller row and fleet copies ---

  // The controller row; the zero record when there is none.
  errors::Result<store::Enrolment> Enrolment();
  // Records a new enrolment: the row is created, or its enrolment columns
  // set and the conversation's revision, fleet, lift and acknowledged
  // cursors, last sync and last error reset; the order cursor, clock skew
  // and controller state are kept.
  errors::Status SaveEnrolment(std::string_view hostname, std::string_view credential,
                               std::string_view fingerprint, std::string_view controller_version,
                               Time at);
  // Records a sync's outcome at `at`; without a row it changes nothing.
  errors::Status SaveSync(const SyncState& sync, Time at);
  // The last sync failure's text.
  errors::Status SyncFailed(std::string_view failure);
  // The controller's word on this machine's state: "", "on" or "detect-only".
  errors::Status SetControllerState(std::string_view state);
  // Forgets the credential, fingerprint and controller state; the rest stays.
  errors::Status Leave();
  // What the controller link uploads: the rows with id <= cursor whose
  // change comes after `after` (update time, then id), in that order, at
  // most limit (< 1: 1000); when fewer, then the rows above the cursor, by
  // id, up to limit in all. Every row has updated_at filled.
  errors::Result<std::vector<Sanction>> ChangedSince(int64_t cursor, ChangeMark after, int limit);
  // Once per file: ends every running fleet copy that another running copy
  // of the same value, origin and start outlasts (or matches with a lower
  // id), so one of each stays.
  CopiesEnded EndDuplicateCopies(Time now);
  // The stored copy of a fleet sanction still running after now, the one
  // ending last (then the lowest id); nullopt when there is none.
  errors::Result<std::optional<Sanction>> ActiveCopy(std::string_view value,
                                                     std::string_view origin, Time start, Time now);

  // --- health and statistics ---

  // Writes the health row: updated_at = at and the record's JSON.
  errors::Status SaveHealth(const store::Health& health, Time at);
  // The health row with updated_at filled in; nullopt when there is none.
  errors::Result<std::optional<store::Health>> Health();
  // What is active at now, by the view's enforced flag.
  errors::Result<store::Stats> Stats(Time now);
  // Sanctions started in the last hour, day, week, and since local and UTC
  // midnight.
  errors::Result<store::Activity> Activity(Time now);
  // Sanction ends per minute over the last 1, 5 and 15 minutes.
  errors::Result<LoadAvg> UnbanLoadAvg(Time now);
  // Whether a sanction the view counts was made, or one was lifted, after
  // the counts were taken (see Aggregates::counted_at): they may no longer
  // hold. True for counts that say nothing of what they were taken over.
  // A look at the rows made since, by id, and at the lifts since, by the
  // index of lifts: what changed, whatever the number of rows.
  errors::Result<bool> ChangedSince(const Aggregates& counted);

  // --- listings for the operator's tool ---

  // Sanctions started at or after now less 1, 5 and 15 minutes, per minute
  // of each window, by the view's enforced flag.
  errors::Result<LoadAvg> BanLoadAvg(Time now);
  // The sanctions active at now by the view's enforced flag (of that origin
  // unless rule is empty), soonest to end first, at most n (50 when n <= 0).
  errors::Result<std::vector<Sanction>> ListActive(Time now, std::string_view rule, int64_t n);
  // The buckets holding the most active sanctions, ties by bucket text, at
  // most n (20 when n <= 0).
  errors::Result<std::vector<BucketCount>> TopBuckets(Time now, int64_t n);
  // Sanctions hit after the cursor, by last hit then id, at most n (200
  // when n <= 0).
  errors::Result<std::vector<Sanction>> HitsSince(TimeCursor after, int64_t n);
  // Sanctions whose report was settled after the cursor, by report time
  // then id, at most n (200 when n <= 0).
  errors::Result<std::vector<Sanction>> ReportedSince(TimeCursor after, int64_t n);

  // --- commands ---

  // Every pending row (done_at NULL), oldest request first.
  errors::Result<std::vector<Command>> PendingCommands();
  // Sets done_at and result of the row; an unknown id changes nothing.
  errors::Status Answer(int64_t id, std::string_view result, Time at);
  // The same, and empties the row's argument in the same statement: the
  // argument was a secret (a join token) that must not outlive the answer.
  // Its bytes are zeroed in the page (secure deletion), and once the write
  // is committed (at once without a batch, else by Commit) the write-ahead
  // log is checkpointed and emptied, so no copy of the secret stays in the
  // state file or its -wal; when a reader keeps the log from being emptied,
  // the next commit tries again.
  errors::Status AnswerBlanking(int64_t id, std::string_view result, Time at);
  // Sets the result of a row still pending and leaves it pending, to say
  // why it is not answered yet; its answer replaces the text.
  errors::Status NotePending(int64_t id, std::string_view note);

 private:
  // The aggregator's step queries read the table directly.
  friend class Aggregator;

  // TopBuckets by counting every active row with a bucket: for files whose
  // bucket counts are not kept yet, and histories the counts do not serve.
  errors::Result<std::vector<BucketCount>> ScanBuckets(int64_t t, int64_t limit);

  // Heterogeneous lookup of texts by string_view.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The open batch: the pooled connection it holds and its transaction,
  // declared in this order so the transaction ends before the connection
  // goes back to the pool.
  struct Batch {
    sqlite::PooledConnection conn;
    sqlite::Transaction tx;
  };
  // Whether a write may run ahead: not, on its own, or only after the
  // write posted just before it went in (the first lines of the sanction
  // just added, which must never land under another view's row of its id).
  enum class Ahead { kNo, kAlone, kAfterPrevious };
  // What a successful write reports.
  struct Written {
    int64_t last_id = 0;
    int64_t changes = 0;
    bool kept = false;  // kept for a later batch, not run yet
  };

  Store(std::unique_ptr<sqlite::Pool> db, bool read_only)
      : db_(std::move(db)), read_only_(read_only) {}
  static errors::Result<Store> OpenExisting(const std::string& path, sqlite::Mode mode);
  errors::Status CheckVersion(const std::string& path);

  // The value counting queries compare `enforced` with: 1, or 0 in a
  // detect-only view.
  int Enf() const { return detect_only_view_ ? 0 : 1; }

  // The error of every write of a batch SQLite rolled back after `cause`.
  static errors::Error DeadBatch(const errors::Error& cause);
  // Checkpoints the write-ahead log into the file and truncates it; clears
  // wipe_log_ when nothing was left in it.
  void WipeLog();

  // Runs fn(Connection&) on the batch's connection, or on one taken from the
  // pool for the call when no batch is open. A failure that ended the
  // batch's transaction marks the batch dead.
  template <typename Fn>
  auto WithConnection(Fn&& fn) -> decltype(fn(std::declval<sqlite::Connection&>())) {
    Settle();
    if (batch_) {
      auto result = fn(*batch_->conn);
      if (!result && !dead_ && !batch_->conn->InTransaction()) dead_ = DeadBatch(result.error());
      return result;
    }
    if (!db_) return errors::Fail("the view is closed");
    auto conn = db_->Acquire();
    if (!conn) return errors::Fail(std::move(conn.error()));
    return fn(**conn);
  }

  // One write statement; counted in Writes() when it runs in the batch.
  template <sqlite::Bindable... Args>
  errors::Result<Written> Exec(std::string_view sql, const Args&... args) {
    return ExecMaybeAhead(Ahead::kNo, sql, args...);
  }
  // The same, for a write the view may run ahead (see Writing ahead above).
  template <sqlite::Bindable... Args>
  errors::Result<Written> ExecMaybeAhead(Ahead ahead, std::string_view sql, const Args&... args) {
    bool unstarted = false;
    if (begin_at_write_) {
      if (auto st = StartBatch(); !st) {
        if (hold_limit_ == 0) return errors::Fail(std::move(st.error()));
        unstarted = true;
      }
    }
    if (hold_limit_ > 0) {
      std::vector<sqlite::Value> values;
      values.reserve(sizeof...(Args));
      (AppendValue(values, args), ...);
      const std::string_view text = Intern(sql);
      return ExecKept(text, text, std::move(values), unstarted, ahead);
    }
    if (batch_ && dead_) return errors::Fail(*dead_);
    auto written = WithConnection([&](sqlite::Connection& conn) -> errors::Result<Written> {
      if (auto s = conn.Exec(sql, args...); !s) return errors::Fail(std::move(s.error()));
      return Written{conn.LastInsertRowid(), conn.Changes()};
    });
    if (written && batch_) ++writes_;
    return written;
  }
  template <typename T>
  static void AppendValue(std::vector<sqlite::Value>& out, const T& arg) {
    if constexpr (std::same_as<T, std::nullopt_t>) {
      out.emplace_back();
    } else if constexpr (std::same_as<T, bool>) {
      out.emplace_back(arg ? 1 : 0);
    } else if constexpr (std::same_as<T, std::span<const sqlite::Value>> ||
                         std::same_as<T, std::vector<sqlite::Value>>) {
      out.insert(out.end(), arg.begin(), arg.end());
    } else if constexpr (sqlite::detail::IsOptional<T>::value) {
      if (arg) {
        AppendValue(out, *arg);
      } else {
        out.emplace_back();
      }
    } else if constexpr (std::same_as<T, sqlite::Value> || std::same_as<T, std::nullptr_t> ||
                         sqlite::LosslessInteger<T> || std::floating_point<T>) {
      out.emplace_back(arg);
    } else {
      out.emplace_back(std::string_view(arg));
    }
  }
  // The text every new sanction row's statement begins with.
  static constexpr std::string_view kInsertSanction = "INSERT INTO sanctions ";
  // The text of the health row's write.
  static constexpr std::string_view kWriteHealth = "INSERT INTO health ";
  // Whether a failed write may go in later: a full or read-only disk, an
  // I/O error, a lock held too long.
  static bool MayPass(const errors::Error& err);
  // Exec of a holding view (see the header comment).
  // sql runs now; kept, an interned text (Intern) taking the same
  // arguments, is what the keep writes again in a later batch. unstarted:
  // the batch's transaction could not be begun, so the write waits with
  // what is kept.
  // ahead: whether it may be posted to the write-ahead thread.
  errors::Result<Written> ExecKept(std::string_view sql, std::string_view kept,
                                   std::vector<sqlite::Value> args, bool unstarted,
                                   Ahead ahead = Ahead::kNo);
  // Whether a write may be posted to the write-ahead thread now: the view
  // writes ahead and holds its writes, and a live batch is open.
  bool CanRunAhead() const { return ahead_ && hold_limit_ > 0 && batch_ && !dead_; }
  // Waits for the writes run ahead and does their bookkeeping, in order.
  void Settle();
  // Reads the values of every row into a new filter, sized for twice as
  // many rows (at least kValuesAtLeast).
  errors::Status KnowValues();
  // Whether the filter knows the value never had a row (false without one).
  bool NeverSanctioned(std::string_view value) const { return values_ && !values_->MayHold(value); }
  // The least number of values a filter is sized for: a million, 1.2 MiB.
  static constexpr size_t kValuesAtLeast = size_t{1} << 20;
  // Keeps w, unless the bound is reached.
  void Keep(HeldWrite w);
  // Rolls the open batch back and marks it dead after a failed write.
  void KillBatch(const errors::Error& cause);
  // Takes the write lock of a batch Begin left to the first write. A
  // failure ends the batch; a holding view keeps the write instead.
  errors::Status StartBatch();
  // Writes what is kept into the batch just begun.
  errors::Status WriteKept();
  // After a failed commit: what is kept is carried, what was not is lost.
  void Carry();
  // The next sanction id this view gives.
  errors::Result<int64_t> NextSanctionID();

  // A write of a list of values, moved into the keep when the view holds
  // its writes; otherwise as Exec. kept: the text written again from the
  // keep (see ExecKept).
  errors::Result<Written> ExecList(std::string_view sql, std::string_view kept,
                                   std::vector<sqlite::Value> args, Ahead ahead = Ahead::kNo);
  // The text of a held write, kept once for every write that uses it: the
  // view issues a small fixed set of statements.
  std::string_view Intern(std::string_view sql);

  // One evidence line as it is stored: its second, text and fields text.
  struct NewLine {
    int64_t at = 0;
    std::string raw;
    std::string fields;
  };
  // The lines to store of those given, in order: none the sanction holds
  // already (stored: second and text) nor twice, within the bound.
  static std::vector<NewLine> NewLines(const std::vector<std::pair<int64_t, std::string>>& stored,
                                       std::span<const EvidenceLine> lines);
  // The arguments of the insert of the lines.
  static std::vector<sqlite::Value> InsertArgs(int64_t sanction_id,
                                               std::span<const NewLine> lines);
  // The insert of lines new for one sanction, 1 to kMaxEvidenceLines of
  // them: plain, or guarded by its own bounds (see evidence.cc).
  static std::string_view EvidenceInsertSQL(size_t n, bool guarded);
  // Inserts the lines in one statement; fresh: the sanction is the one
  // this view has just added, so the plain insert runs, and the guarded one
  // is what the keep writes again.
  errors::Result<Written> InsertEvidence(int64_t sanction_id, std::span<const NewLine> lines,
                                         bool fresh);

  // Calls row(const sqlite::Statement&) for every row of a read.
  template <typename Fn, sqlite::Bindable... Args>
  errors::Status Query(std::string_view sql, Fn&& row, const Args&... args) {
    return WithConnection([&](sqlite::Connection& conn) -> errors::Status {
      return conn.ForEach(sql, row, args...);
    });
  }
  // The first row of a read, or nullopt.
  template <sqlite::Bindable... Args>
  errors::Result<std::optional<sqlite::Row>> QueryRow(std::string_view sql, const Args&... args) {
    return WithConnection([&](sqlite::Connection& conn) { return conn.QueryOne(sql, args...); });
  }

  // Reads every row of a sanction query into a list (defined beside the
  // sanction queries, the only ones that use it). A failing row ends the
  // read with its own error; a failure of the query itself is wrapped with
  // `prefix`.
  template <sqlite::Bindable... Args>
  errors::Result<std::vector<Sanction>> QuerySanctions(std::string_view prefix,
                                                       std::string_view sql, const Args&... args);

  std::unique_ptr<sqlite::Pool> db_;
  // The log's checkpoints, of the view Open made (null for the others);
  // after db_, so that it ends before the pool.
  std::unique_ptr<Checkpointer> checkpointer_;
  std::unique_ptr<Batch> batch_;  // the batch, when one is open
  // Set when SQLite rolled the open batch back: the error its writes give.
  std::optional<errors::Error> dead_;
  // A batch begun whose transaction waits for its first write.
  bool begin_at_write_ = false;
  std::vector<std::string> notes_;
  int64_t writes_ = 0;
  // A secret was blanked and the log may still hold it: WipeLog is due.
  bool wipe_log_ = false;
  // Holding: the kept writes in order, their bytes, the bound (0: off),
  // whether the bound was reached, the writes not kept since, what failed
  // commits carried and what was lost.
  std::vector<HeldWrite> held_;
  int64_t held_bytes_ = 0;
  int64_t held_sanctions_ = 0;
  int64_t hold_limit_ = 0;
  bool held_full_ = false;
  Kept unkept_;
  Kept carried_;
  Kept lost_;
  // Why the last kept write or commit failed, for Commit's error.
  std::optional<errors::Error> held_cause_;
  // The next sanction id; 0 until read from the file.
  int64_t next_sanction_id_ = 0;
  // The sanction this view added last, until evidence is first added for
  // it: a row this new holds no lines, so there are none to read.
  int64_t fresh_sanction_id_ = 0;
  // The texts of held writes (see Intern).
  std::unordered_set<std::string, TextHash, std::equal_to<>> sql_texts_;
  bool detect_only_view_ = false;
  bool read_only_ = false;
  // The health rows this view writes, encoded again only when they change.
  HealthEncoder health_encoder_;
  // The values the file holds rows of, when known; values_due_: the file
  // was replaced, and the filter is made again at the next commit.
  std::optional<ValueFilter> values_;
  bool values_due_ = false;
  // The write-ahead thread, when on; last, so that it ends first.
  std::unique_ptr<WriteAhead> ahead_;
};

}  // namespace korvantile::store
