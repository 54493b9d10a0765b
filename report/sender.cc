/*
 * Drives the sending of reports: Run waits for a tick or a wake token, Pass sends one list of
 * renewals and then batches of owed reports, and Send turns each answer into allowance updates, a
 * settled record and a log line. Renewals go one by one on the pass's thread, while each owed
 * report that is allowed gets a thread of its own, bounded by the slots in PassState and joined
 * before its batch ends. Those threads share the allowance under allowance_mu_; the cursors are
 * touched by the pass's thread alone.
 */
#include "report/sender.h"

#include <condition_variable>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/timefmt/timefmt.h"
#include "report/template.h"

namespace korvantile::report {
namespace {

constexpr int kDefaultBatch = 200;
constexpr std::chrono::milliseconds kDefaultEvery = std::chrono::seconds(30);
// This many "unavailable" answers in a row are tolerated; one more ends the
// pass, as the service is then most likely down.
constexpr int kUnavailableInRow = 2;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// RFC 3339 in the machine's local zone, for the "resumes" attribute.
std::string LocalRFC3339(Time t) {
  // Compiled on first use and then shared; C++ guards the initialisation when several sends get
  // here at once.
  static const timefmt::Layout layout = timefmt::Layout::Compile(timefmt::kRFC3339);
  return timefmt::Format(layout,
                         timefmt::InLocalZone(t.time_since_epoch().count() * kNanosPerSecond));
}

// Orders marks by time and then by id, so renewals of the same second still have an order: {100,
// 7} is after {100, 5}.
bool After(const RenewalMark& a, const RenewalMark& b) {
  return a.at != b.at ? a.at > b.at : a.id > b.id;
}

}  // namespace

// What the sends of one pass share. The slots bound the sends in flight of
// the current batch; the stop mark says the service refused the credentials
// in this batch; the count of "unavailable" answers in a row runs over the
// whole pass.
struct Sender::PassState {
  std::mutex mu;
  std::condition_variable freed;  // a slot was given back
  int free_slots = 0;             // guarded by mu
  bool stop_mark = false;         // guarded by mu
  int unavailable = 0;            // guarded by mu

  // With mu held: whether no further report of the pass may start.
  bool Ended() const { return stop_mark || unavailable > kUnavailableInRow; }
  // Takes mu itself, so it must not be called with mu held. The send threads already hold it when
  // they finish and raise free_slots by hand.
  void GiveBack() {
    std::lock_guard lock(mu);
    ++free_slots;
    freed.notify_one();
  }
};

Sender::Sender(SenderOptions options) : options_(std::move(options)) {
  if (options_.batch < 1) options_.batch = kDefaultBatch;
  if (options_.every <= std::chrono::milliseconds(0)) options_.every = kDefaultEvery;
  // With no slots at all, SendOwed would wait for ever before its first report.
  if (options_.concurrency < 1) options_.concurrency = 1;
  log_ = options_.log.handler() ? options_.log : log::Default();
}

Time Sender::Now() const { return Time(std::chrono::seconds(options_.clock->NowUnixSeconds())); }

void Sender::Wake() { (void)wake_.TryPush('w'); }

bool Sender::Start() {
  auto last = options_.source->LastID();
  if (!last) {
    log_.Error("reporting disabled — reading where the store ends failed", {{"err", last.error()}});
    return false;
  }
  cursor_ = *last;
  started_ = true;
  return true;
}

void Sender::Run(std::stop_token stop) {
  if (!started_ && !Start()) return;
  using Steady = std::chrono::steady_clock;
  Steady::time_point next_tick = Steady::now() + options_.every;
  while (!stop.stop_requested()) {
    // A wake leaves next_tick as it is, so extra passes do not shift the ticks.
    const bool woken = wake_.TakeUntil(next_tick, stop).has_value();
    if (stop.stop_requested()) return;
    if (!woken) {
      // A tick; one that came late (a long pass) is not made up for.
      next_tick += options_.every;
      // With a 30 s period, a tick due at 60 s but taken at 95 s would put the next at 90 s,
      // already past; it is set to 125 s instead of firing again at once.
      if (const Steady::time_point now = Steady::now(); next_tick <= now) {
        next_tick = now + options_.every;
      }
    }
    Pass(stop);
  }
}

bool Sender::Allow(Time now) {
  std::lock_guard lock(allowance_mu_);
  return options_.allowance.Allow(now);
}

void Sender::Pass(std::stop_token stop) {
  if (stopped_.load()) return;
  if (paused_.load()) {
    // Bans made while paused are never sent by the sender; renewals wait.
    if (auto last = options_.source->LastID(); last && *last > cursor_) cursor_ = *last;
    return;
  }
  SendRenewals(stop);
  // Made anew for each pass, so a run of "unavailable" answers that ended one pass does not count
  // against the next.
  PassState pass;
  while (!stop.stop_requested() && !stopped_.load() && SendOwed(stop, pass)) {
  }
}

void Sender::SendRenewals(std::stop_token stop) {
  if (!renew_started_) {
    // Renewals made before the first pass that is not paused are not sent;
    // those of its own second are.
    renew_cursor_ = RenewalMark{.at = Now(), .id = 0};
    renew_started_ = true;
  }
  auto list = options_.source->Renewed(renew_cursor_, options_.batch);
  if (!list) {
    log_.Error("reading renewed reports failed", {{"err", list.error()}});
    return;
  }
  for (const Owed& report : *list) {
    // A refused key ends every send of the run, renewals included.
    if (stop.stop_requested() || stopped_.load()) return;
    const RenewalMark mark{.at = report.renewed_at, .id = report.id};
    // Moved before the try, so a renewal that is not allowed or fails is not read again by the
    // next pass. The comparison keeps the mark from going back, whatever order the list has.
    if (After(mark, renew_cursor_)) renew_cursor_ = mark;
    const Time now = Now();
    if (Allow(now)) {
      (void)Send(report, now, stop);
    } else {
      log_.Info("report not renewed", {{"rule", report.rule},
                                       {"action", "not-reported"},
                                       {"target", report.ip},
                                       {"reason", "allowance spent"}});
    }
  }
}

bool Sender::SendOwed(std::stop_token stop, PassState& pass) {
  auto list = options_.source->Owed(cursor_, options_.batch);
  if (!list) {
    log_.Error("reading what is owed a report failed", {{"err", list.error()}});
    return false;
  }
  if (list->empty()) return false;
  {
    // No send is running here, as the batch before joined its threads. The count of "unavailable"
    // answers is left alone because it spans batches.
    std::lock_guard lock(pass.mu);
    pass.free_slots = options_.concurrency;
    pass.stop_mark = false;
  }
  int not_allowed = 0;
  bool stopped_early = false;
  std::vector<std::thread> sends;
  for (const Owed& report : *list) {
    if (report.skip) {
      cursor_ = report.id;
      continue;
    }
    {
      std::unique_lock lock(pass.mu);
      // The slot comes first and the checks after it: with a concurrency of 1, the previous
      // report's outcome is then known before the next one starts.
      pass.freed.wait(lock, [&pass] { return pass.free_slots > 0; });
      if (stop.stop_requested()) {
        stopped_early = true;
        break;
      }
      // This report is not passed over: the next pass starts with it.
      if (pass.Ended()) break;
      --pass.free_slots;
    }
    // Moved only once the report is certain to be tried or turned down by the allowance; the
    // breaks above leave it for the next pass.
    cursor_ = report.id;
    const Time now = Now();
    if (!Allow(now)) {
      // No thread will return this slot, and keeping it would leave the next wait stuck when
      // concurrency is 1.
      pass.GiveBack();
      ++not_allowed;
      continue;
    }
    // The report is copied, but pass is captured by reference, which holds only because the
    // threads are joined before this function returns.
    sends.emplace_back([this, &pass, report, now, stop] {
      const Outcome outcome = Send(report, now, stop);
      std::lock_guard lock(pass.mu);
      // "In a row" follows the order in which sends finish. Two unavailable answers and then a
      // duplicate bring the count back to 0; a third unavailable one makes it 3 and ends the pass.
      if (outcome == "unavailable") {
        ++pass.unavailable;
      } else if (outcome == "unauthorized") {
        pass.stop_mark = true;
      } else {
        pass.unavailable = 0;
      }
      ++pass.free_slots;
      pass.freed.notify_one();
    });
  }
  // Must come before every return below, since destroying a std::thread that is still joinable
  // terminates the process.
  for (std::thread& send : sends) send.join();
  if (stopped_early) return false;
  if (not_allowed > 0) {
    Time resumes;
    {
      std::lock_guard lock(allowance_mu_);
      resumes = options_.allowance.ResetsAt(Now());
    }
    log_.Info(
        "reports not sent — allowance spent",
        {{"action", "not-reported"}, {"count", not_allowed}, {"resumes", LocalRFC3339(resumes)}});
  }
  std::lock_guard lock(pass.mu);
  if (pass.Ended()) return false;
  // A full batch may have more behind it, a short one is the last: with a batch of 200, reading
  // 200 asks again and reading 137 ends the pass.
  return list->size() >= static_cast<size_t>(options_.batch);
}

Outcome Sender::Send(const Owed& report, Time allowed, std::stop_token stop) {
  const bool repeat = report.again || report.renewed_at != Time{};
  Submission submission{
      .ip = report.ip,
      .categories = report.categories,
      .comment =
          repeat && report.at != Time{} ? RepeatComment(report.comment, report.at) : report.comment,
      .at = report.at,
  };
  auto answer = options_.provider->Report(submission, stop);
  if (!answer) {
    log_.Error("report not sent", {{"rule", report.rule},
                                   {"action", "not-reported"},
                                   {"target", report.ip},
                                   {"err", answer.error()}});
    // A failed call counts like an "unavailable" answer; nothing is settled.
    return "unavailable";
  }
  const Result& res = *answer;
  // Read again because the call takes time and the day may have turned. The allowance uses this
  // moment, while Settle records the one at which the report was allowed.
  const Time now = Now();
  // Takes allowance_mu_ itself, so callers must have released it; this is why the lock around Sent
  // has its own block.
  auto observe = [&] {
    std::lock_guard lock(allowance_mu_);
    options_.allowance.Observe(now, res.remaining, res.limit, res.reset_at);
  };
  if (res.outcome == "accepted") {
    {
      std::lock_guard lock(allowance_mu_);
      options_.allowance.Sent(now);
    }
    // Comes after Sent so that the service's figure replaces the local decrement; the other way
    // round, a reported 999 would end as 998.
    observe();
    Settle(report, res, allowed);
    log_.Info("reported", {{"rule", report.rule},
                           {"action", "reported"},
                           {"target", report.ip},
                           {"score", res.score},
                           {"remaining", res.remaining}});
  } else if (res.outcome == "duplicate") {
    // A duplicate is not counted with Sent; only the service's own figures change the allowance.
    observe();
    Settle(report, res, allowed);
    log_.Info("already reported", {{"rule", report.rule},
                                   {"action", "already-reported"},
                                   {"target", report.ip},
                                   {"detail", res.detail}});
  } else if (res.outcome == "exhausted") {
    // Comes before Exhausted, which then sets what remains to 0 whatever figure the answer
    // carried.
    observe();
    {
      std::lock_guard lock(allowance_mu_);
      options_.allowance.Exhausted(now, res.reset_at);
    }
    log_.Info("report not sent", {{"rule", report.rule},
                                  {"action", "not-reported"},
                                  {"target", report.ip},
                                  {"reason", "allowance spent"},
                                  {"resumes", LocalRFC3339(res.reset_at)}});
  } else if (res.outcome == "malformed") {
    observe();
    Settle(report, res, allowed);
    log_.Error("report refused as invalid", {{"rule", report.rule},
                                             {"action", "report-refused"},
                                             {"target", report.ip},
                                             {"detail", res.detail}});
  } else if (res.outcome == "unauthorized") {
    // Lasts for the run and is seen by the renewal loop and later passes; the batch in hand ends
    // through the stop mark set from the returned outcome.
    stopped_.store(true);
    log_.Error(
        "the provider refused our credentials — reporting is off for the rest of this run; fix "
        "the key and restart. Offenders keep being detected, banned and recorded; `tavrik "
        "report` sends the ones that still matter",
        {{"provider_said", res.detail}});
  } else {
    // Also takes any outcome not named above. Without a remaining figure, the answer's limit and
    // reset time are left unused as well.
    if (res.remaining >= 0) observe();
    log_.Info("report not sent", {{"rule", report.rule},
                                  {"action", "not-reported"},
                                  {"target", report.ip},
                                  {"reason", "provider unreachable"},
                                  {"detail", res.detail}});
  }
  return res.outcome;
}

// A failed write is only logged, so the outcome Send returns is the provider's either way.
void Sender::Settle(const Owed& report, const Result& res, Time allowed) {
  if (auto settled =
          options_.source->Settle(report.id, res.outcome, res.detail, res.score, allowed);
      !settled) {
    log_.Error("recording a report's outcome failed",
               {{"address", report.ip}, {"err", settled.error()}});
  }
}

}  // namespace korvantile::report
