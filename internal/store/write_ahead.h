// WriteAhead runs the writes of a view's open batch on a thread of its own,
// in the order they were posted, while the view's owner goes on: in a flood
// the rows of a ban and its evidence cost the state file more than the rest
// of the ban does, and the owner needs nothing back from them (the view
// gives the sanction ids itself).
//
// The owner posts a write with the batch's connection and leaves that
// connection alone until Settle, which waits until every write posted
// before it has run and gives back each write with what became of it, in
// post order; the view then does its bookkeeping (kept, lost, a dead batch)
// as if each had run where it was posted. Once a write failed and its
// transaction is over (SQLite rolled the batch back), the writes after it
// are not run: they come back unrun, as the writes of a dead batch would
// have been kept without running. A write posted to go in only after the
// one before it (the first evidence lines of the sanction just added) is
// not run when that one failed or was not run for that reason, and comes
// back marked so: the view keeps it or loses it with the one before.
//
// A write may also be made on the thread (PostMade): the work of turning
// what the owner hands over into the statement's arguments is then done
// there too, and the write comes back in its outcome.
//
// HeldWrite, the record of a write as a holding view keeps it, lives here:
// a posted write is one and goes back into the keep at Settle.
//
// Threads: Post and Settle are for the one owner task; the thread they feed
// ends with the object, after running what was posted.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/sqlite/connection.h"
#include "internal/sqlite/sql_value.h"

namespace korvantile::store {

// A write kept until the file takes it.
struct HeldWrite {
  std::string_view sql;  // a text that outlives the keep (interned, or built once)
  std::vector<sqlite::Value> args;
  int64_t bytes = 0;
  bool sanction = false;  // a new sanction row
};

class WriteAhead {
 public:
  // What became of a posted write.
  struct Outcome {
    HeldWrite write;
    // Why it failed; nullopt when it went in, or did not run.
    std::optional<errors::Error> failed;
    // False when an earlier write's failure had ended the transaction.
    bool ran = true;
    // Not run because the write before it failed (see above).
    bool after_failed = false;
    // Made on the thread, it had nothing to write.
    bool nothing = false;
  };
  // A write made on the thread: the text to run, and the write to keep.
  struct Made {
    std::string_view sql;
    HeldWrite write;
  };
  // Makes a write; nullopt when there is nothing to write. Runs on the
  // thread: it must hold what it reads.
  using Maker = std::function<std::optional<Made>()>;

  // Jobs waiting from which a resting thread is woken: a flood's dozen
  // bans, a few milliseconds of writes.
  static constexpr size_t kWakeAt = 32;

  WriteAhead();
  WriteAhead(const WriteAhead&) = delete;
  WriteAhead& operator=(const WriteAhead&) = delete;
  ~WriteAhead();

  // Runs sql (a text that outlives the call, taking w's arguments) on conn
  // after everything posted before it; with after_previous, only if the
  // write posted just before it went in.
  void Post(sqlite::Connection* conn, std::string_view sql, HeldWrite w,
            bool after_previous = false);
  // The same for the write make gives, made on the thread in its turn
  // (even when the transaction is over, so that the write can be kept).
  void PostMade(sqlite::Connection* conn, Maker make, bool after_previous);
  // Waits until everything posted has run; the outcomes since the last
  // Settle, in post order.
  std::vector<Outcome> Settle();
  // Nothing was posted since the last Settle.
  bool Idle() const { return !posted_; }

 private:
  struct Job {
    sqlite::Connection* conn;
    std::string_view sql;
    HeldWrite write;
    bool after_previous;
    Maker make;  // when set, makes sql and write first
  };
  void Push(Job job);

  void Run(const std::stop_token& stop);
  // Runs the jobs taken, in order, and files their outcomes.
  void RunJobs(std::vector<Job>& jobs);
  // Makes a made job's write into job and o; false when it had nothing.
  static bool Make(Job& job, Outcome& o);

  std::mutex mu_;
  std::condition_variable_any wake_;  // jobs posted, or stop
  std::condition_variable settled_;   // the thread ran everything
  std::vector<Job> jobs_;             // guarded by mu_
  std::vector<Outcome> done_;         // guarded by mu_
  bool running_ = false;              // guarded by mu_: the thread holds jobs
  bool ended_ = false;                // guarded by mu_: a failure ended the transaction
  bool previous_failed_ = false;      // guarded by mu_: the last write failed, or after_failed
  bool posted_ = false;               // the owner's own: posted since Settle
  std::jthread thread_;               // last: it ends first
};

}  // namespace korvantile::store
