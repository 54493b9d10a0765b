// Sender is the agent's abuse-report sender: on its own task it reads the
// bans that owe a report from a Source, sends them through a Provider within
// the daily Allowance and records each outcome through the Source.
//
// It works in passes, one on every tick of its period and one after a Wake
// (any number of wakes between two passes make one pass; wakes before Run
// are kept). A pass sends the renewals first, then the reports owed by bans
// newer than the last one passed over, in batches. There is no pass at the
// start, and bans older than the start are left to the operator's tool. A
// report gets one try: whatever did not leave (allowance spent, service
// unreachable, a stopped pass) stays owed in the state file. More than two
// "unavailable" answers in a row end the pass; an "unauthorized" answer ends
// all sending for the rest of the run. While paused, passes send nothing and
// only move past the bans made meanwhile; renewals wait for the next pass
// that is not paused.
//
// Thread safety: Run (or Start and Pass) from one task; Wake and SetPaused
// from any task at any time. The Source's Settle may be called from several
// send tasks at once when concurrency is above 1.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "internal/clock/clock.h"
#include "internal/log/log.h"
#include "internal/queue/queue.h"
#include "report/abuseipdb.h"
#include "report/allowance.h"
#include "report/source.h"

namespace korvantile::report {

struct SenderOptions {
  const Provider* provider = nullptr;  // required
  Source* source = nullptr;            // required
  Allowance allowance{0, false};       // shared by every send of the sender
  log::Logger log;                     // no handler: the process's default logger
  int batch = 0;                       // reports read a query; below 1: 200
  std::chrono::milliseconds every{0};  // between passes; 0 or less: 30 s
  int concurrency = 0;                 // sends in flight in a batch; 1 or less: 1
  const clock::Clock* clock = &clock::SystemClock();
};

class Sender {
 public:
  explicit Sender(SenderOptions options);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Start (unless it was called already), then a pass on every tick and
  // wake until stop is requested. When Start fails reporting stays off for
  // the run.
  void Run(std::stop_token stop);
  // Asks for a pass soon; never blocks.
  void Wake();
  void SetPaused(bool paused) { paused_.store(paused); }
  bool Paused() const { return paused_.load(); }

  // What Run does before its first wait: the owed reports begin after the
  // newest ban. False (logged) when the store's end cannot be read. The
  // agent calls it before its first pass, so that a ban made before the
  // sender's task gets going is still its to send.
  bool Start();
  // One pass, as Run makes on a tick or wake; stop ends it early, after the
  // sends in flight returned.
  void Pass(std::stop_token stop);

 private:
  struct PassState;

  // One list of renewals, one at a time on the pass's task.
  void SendRenewals(std::stop_token stop);
  // One batch of owed reports; false when the pass ends with it.
  bool SendOwed(std::stop_token stop, PassState& pass);
  // Sends one report allowed at `allowed`; gives the outcome.
  Outcome Send(const Owed& report, Time allowed, std::stop_token stop);
  void Settle(const Owed& report, const Result& res, Time allowed);
  // Under the allowance lock: whether one more report may go now.
  bool Allow(Time now);
  Time Now() const;

  SenderOptions options_;
  log::Logger log_;
  std::mutex allowance_mu_;  // guards options_.allowance
  // Tokens asking for a pass; capacity 1 so that wakes collapse. Made with
  // the sender so that a wake before Run is not lost.
  queue::Queue<char> wake_{1};
  std::atomic<bool> paused_{false};
  // The provider refused the credentials: nothing more is sent this run.
  // Written by sends, read at the start of a later pass.
  std::atomic<bool> stopped_{false};
  // The last owed report passed over; only raised. Used by the pass task only.
  int64_t cursor_ = 0;
  bool started_ = false;  // Start succeeded
  // The last renewal handled; unset until the first pass that is not paused.
  RenewalMark renew_cursor_;
  bool renew_started_ = false;
};

}  // namespace korvantile::report
