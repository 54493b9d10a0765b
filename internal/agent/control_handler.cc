/*
 * Carries what the controller sends into the running agent: configuration, geo databases,
 * settings, fleet sanctions, ordered bans and lifts. An operation does its slow or refusable work
 * on the calling task, then passes a lambda to Do, which pairs the caller with the main loop
 * through a shared Handoff. On the loop, the ban and lift functions open a store batch, work
 * through the list using the decider and the enforcer, then commit and flush once at the end.
 * Settings arrive by the same road and decide whether later fleet lists are applied at all.
 * Withdrawing a report goes to the loop twice, with the provider call in between.
 */
#include "internal/agent/control_handler.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>

#include "config/tables.h"
#include "internal/agent/agent.h"
#include "internal/agent/command_verbs.h"
#include "internal/agent/config_swap.h"
#include "internal/store/sanction_value.h"
#include "internal/text/quote.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agent {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// The settings' reporting text that lets the agent's own sender report.
constexpr std::string_view kAgentReports = "agent";

enforce::Moment MomentOf(int64_t nanos) { return enforce::Moment(std::chrono::nanoseconds(nanos)); }
// Drops the part below a second: 1'999'999'999 nanoseconds gives second 1. MomentOf keeps the full
// nanoseconds, so the store and the enforcer see the same instant at different precision.
store::Time SecondOf(int64_t nanos) { return store::FromUnixSeconds(nanos / kSecond); }

// The meeting point of one Do and the loop's run of its function.
class Handoff {
 public:
  explicit Handoff(std::function<errors::Status()> f) : f_(std::move(f)) {}

  // On the loop: runs the function unless its caller gave up first.
  void Run() {
    {
      // The phase moves to kRunning under the lock before the function starts, so Wait either
      // abandons it while it is still queued or sees it running, never both.
      std::lock_guard lock(mu_);
      if (phase_ != kQueued) return;
      phase_ = kRunning;
    }
    // Called without mu_, so a caller entering Wait or waking at its deadline can take the lock
    // and read kRunning.
    errors::Status result = f_();
    std::lock_guard lock(mu_);
    result_ = std::move(result);
    phase_ = kDone;
    cv_.notify_all();
  }

  // On the caller: the result, or gone = true when the function will never
  // run (the deadline passed or stop came before the loop began it). A run
  // under way is waited for whatever the deadline.
  errors::Status Wait(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                      bool& gone) {
    std::unique_lock lock(mu_);
    // Ends on a result, on the deadline or on a stop request; the phase read afterwards, under the
    // same lock, tells what to do next.
    cv_.wait_until(lock, stop, deadline, [&] { return phase_ == kDone; });
    if (phase_ == kQueued) {
      // Run checks for this mark. The queue may still hold the entry after the caller has left,
      // and the references captured in the function would then be dangling.
      phase_ = kAbandoned;
      gone = true;
      return {};
    }
    // Neither deadline nor stop applies here: the function is using the caller's values, so
    // returning early would pull them away from under it.
    cv_.wait(lock, [&] { return phase_ == kDone; });
    // The result is moved out, so Wait is good for one call per Handoff.
    return std::move(result_);
  }

 private:
  // Two paths exist: kQueued, kRunning, kDone, or kQueued, kAbandoned. Nothing leaves kDone or
  // kAbandoned.
  enum Phase { kQueued, kRunning, kDone, kAbandoned };
  std::function<errors::Status()> f_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  Phase phase_ = kQueued;  // guarded by mu_
  errors::Status result_;  // guarded by mu_
};

// A stop token requested after a span, or at once when the parent's is.
class DeadlineStop {
 public:
  // Either of two events requests the stop: the parent's callback or the timer thread reaching the
  // end of the span. If the parent has already stopped, the callback runs right here during
  // construction.
  DeadlineStop(std::stop_token parent, std::chrono::nanoseconds span)
      : forward_(std::in_place, parent, [this] { source_.request_stop(); }),
        timer_([this, span](std::stop_token own) {
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // The predicate is always false, so a spurious wakeup goes back to waiting; only the end
          // of the span or the thread's own stop request ends the wait.
          cv.wait_for(lock, own, span, [] { return false; });
          // The thread's own stop comes from the destructor, which means the guarded call is over
          // and there is nothing left to cancel.
          if (!own.stop_requested()) source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  // Declared before the callback and the timer because both use it: it must exist when they start
  // and outlive them when they are torn down.
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> forward_;
  std::jthread timer_;  // last: stopped and joined first
};

// Callers match answers to their list by index, so a failure of the whole batch still yields one
// answer per entry.
std::vector<std::string> AllFailed(size_t n, const errors::Error& e) {
  return std::vector<std::string>(n, "failed: " + e.message());
}

}  // namespace

ControlHandler::ControlHandler(Agent& agent, std::string state, RequestWaits waits)
    : agent_(agent), log_(agent.logger()), waits_(waits), state_(std::move(state)) {}

// Stop only signals and does not wait for callers to leave, so no task may still be inside the
// handler when it is destroyed.
ControlHandler::~ControlHandler() { Stop(); }

void ControlHandler::Stop() { stopping_.request_stop(); }

errors::Status ControlHandler::Do(std::function<errors::Status()> f) {
  using Steady = std::chrono::steady_clock;
  const std::stop_token stop = stopping_.get_token();
  // Shared between this call and the queued lambda: an abandoned entry can stay in the queue after
  // Do returns, and its Handoff must still be there when the loop reaches it.
  auto handoff = std::make_shared<Handoff>(std::move(f));
  switch (agent_.requests().PushUntil([handoff] { handoff->Run(); }, Steady::now() + waits_.take,
                                      stop)) {
    case queue::PushResult::kOk:
      break;
    case queue::PushResult::kFull:
      return errors::Fail(std::string(kNotTaken));
    case queue::PushResult::kClosed:
    case queue::PushResult::kStopped:
      return errors::Fail(std::string(kStopping), errors::Code::kCanceled);
  }
  bool gone = false;
  // The second wait is counted from the moment the push succeeded. With the default waits a caller
  // can spend up to 30 s on room and 120 s more before giving up, and longer if the function has
  // already begun.
  errors::Status result = handoff->Wait(Steady::now() + waits_.finish, stop, gone);
  // Stop is checked before the timeout, so a caller gets the canceled code whenever the agent is
  // stopping, even if the deadline passed as well.
  if (gone && stop.stop_requested()) {
    return errors::Fail(std::string(kStopping), errors::Code::kCanceled);
  }
  if (gone) return errors::Fail(std::string(kNotFinished));
  return result;
}

std::string ControlHandler::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

// --- configuration and geo databases ---

errors::Status ControlHandler::ApplyConfig(const std::string& revision, const std::string& dir) {
  auto next =
      LoadReceived(agent_.options().config_dir, revision, dir, state(), agent_.load_options());
  // A bundle that does not load returns here, before the loop is asked for anything, so the
  // running configuration stays.
  if (!next) return std::unexpected(std::move(next.error()));
  return Do([this, next = std::move(*next)]() -> errors::Status {
    // A failed swap returns before the feeds are loaded.
    if (auto st = agent_.SwapConfig(next); !st) return st;
    if (agent_.feeds() != nullptr) agent_.LoadFeeds();
    return {};
  });
}

errors::Status ControlHandler::ApplyGeo(const std::string& kind, const std::string& hash,
                                        std::string data) {
  // If the install fails, the error goes back and no rebuild is queued.
  if (auto st = agent_.geo().Install(kind, hash, data); !st) return st;
  // The same configuration again, so that the decider and the evaluator are
  // built anew over the loaded databases.
  return Do([this] { return agent_.SwapConfig(agent_.shared_config()); });
}

std::string ControlHandler::GeoHash(const std::string& kind) { return agent_.geo().Hash(kind); }

// --- settings ---

errors::Status ControlHandler::ApplySettings(const control::Settings& settings) {
  // A state this agent cannot load under (or none) would leave the rules
  // recording at the next start: such settings are refused whole, before
  // anything of them is stored, and the last ones taken stay.
  if (!config::IsOneOf(config::kAgentStates, settings.state)) {
    return errors::Fail("state " + text::Quote(settings.state) +
                            " is not one this agent knows (on, test, detect-only)",
                        errors::Code::kInvalid);
  }
  return Do([&]() -> errors::Status {
    SettingsOnLoop(settings);
    return {};
  });
}

void ControlHandler::SettingsOnLoop(const control::Settings& s) {
  // These three steps come before the comparison of states, so a change to the fleet or reporting
  // setting takes effect even when the state stays the same.
  agent_.RememberSettings(s);
  fleet_on_ = s.enforce_fleet;
  agent_.senders().set_report_paused(s.reporting != kAgentReports);
  {
    std::lock_guard lock(state_mu_);
    // An unchanged state ends here, so settings sent again do not reload the rules. The starting
    // value comes from the constructor, which makes this hold for the first settings after a start
    // too.
    if (s.state == state_) return;
    state_ = s.state;
  }
  // This is the mode the agent runs in, not the controller's text. Arming a watching machine only
  // logs; arming or disarming otherwise reloads the rules now; moving between test and detect-only
  // while watching changes just the remembered state.
  const bool watching = agent_.detect_only();
  if (s.state == "on") {
    if (watching) {
      log_.Warn(
          "the controller arms this machine — the data plane starts at the next restart "
          "(systemctl restart korvantile-agent); until then the rules record");
      return;
    }
    log_.Info("the controller arms this machine's rules");
    agent_.ReloadUnderState("on");
    return;
  }
  if ((s.state == "detect-only" || s.state == "test") && !watching) {
    log_.Warn(
        "the controller puts this machine in detect-only — rules record from now on; the data "
        "plane's mode changes at the next restart");
    agent_.ReloadUnderState(s.state);
  }
}

// --- fleet sanctions ---

errors::Status ControlHandler::ApplyFleet(std::vector<store::Sanction> fleet) {
  return Do([&] { return FleetOnLoop(fleet); });
}

errors::Status ControlHandler::FleetOnLoop(const std::vector<store::Sanction>& fleet) {
  // A machine that only records, or has fleet enforcement off, answers success and drops the list
  // without opening a batch.
  if (agent_.detect_only() || !fleet_on_) return {};
  const int64_t now = agent_.clock().NowUnixNanos();
  if (auto st = agent_.store().Begin(); !st) return st;
  int applied = 0;
  int skipped = 0;
  errors::Status result;
  for (const store::Sanction& s : fleet) {
    result = FleetOne(s, now, applied, skipped);
    // Stops at the first error, but the commit below still runs, so sanctions applied before it
    // are kept. That error is returned ahead of any commit or flush error.
    if (!result) break;
  }
  errors::Status done = CommitAndFlush(now);
  if (applied > 0)
    log_.Info("fleet sanctions applied", {{"applied", applied}, {"skipped", skipped}});
  if (!result) return result;
  return done;
}

// Takes the sanction by value because the id given by the enforcer is written into it before the
// decider is told.
errors::Status ControlHandler::FleetOne(store::Sanction s, int64_t now, int& applied,
                                        int& skipped) {
  sanction::Decider& decider = agent_.decider();
  enforce::Enforcer& enforcer = agent_.enforcer();
  // The end is compared in whole seconds: at 100.9 s the current second is 100, so an end of 100
  // is skipped while 101 still goes on.
  if (!s.value.IsValid() || s.end <= SecondOf(now)) {
    ++skipped;
    return {};
  }
  const std::string text = s.value.ToString();
  if (sanction::ExemptAnswer ex = decider.Exempted(s.value, now); ex.exempt) {
    log_.Info("fleet sanction not applied — exempt here",
              {{"value", text}, {"origin", s.origin}, {"reason", ex.reason}});
    ++skipped;
    return {};
  }
  // An earlier ban here, or an earlier copy of this same fleet sanction,
  // that ends sooner is extended to the fleet's end.
  auto extend = [&](const store::Sanction& held) -> errors::Status {
    // Only the end changes; the held sanction keeps its other fields, its id included. The decider
    // is told after the enforcer accepted the update, so a failure leaves it with the old end.
    store::Sanction longer = held;
    longer.end = s.end;
    if (auto st = enforcer.Update(held, longer, MomentOf(now)); !st) {
      return errors::FailWrap(std::move(st.error()), "extending " + text);
    }
    decider.Note(longer);
    agent_.MarkTouched(s.value);
    ++applied;
    return {};
  };
  if (std::optional<store::Sanction> active = decider.ActiveFor(text, now)) {
    // With a held ban ending at 500, a fleet end of 800 extends it to 800, while 500 or 400 counts
    // as skipped.
    if (active->end < s.end) return extend(*active);
    ++skipped;
    return {};
  }
  // The decider knows of no active ban, but the store may still hold this sanction, matched by
  // value, origin and start. Finding it avoids applying the same one twice.
  auto copy = agent_.store().ActiveCopy(text, s.origin, s.start, SecondOf(now));
  if (!copy) return errors::FailWrap(std::move(copy.error()), "looking for " + text);
  if (*copy) {
    if ((*copy)->end < s.end) return extend(**copy);
    // The stored copy already lasts long enough, so it is handed back to the enforcer and the
    // decider as it is and counted as skipped.
    enforcer.Restage(**copy, MomentOf(now));
    decider.Note(**copy);
    ++skipped;
    return {};
  }
  auto id = enforcer.Apply(s, MomentOf(now));
  if (!id) return errors::FailWrap(std::move(id.error()), "applying " + text);
  s.id = *id;
  decider.Note(s);
  agent_.MarkTouched(s.value);
  ++applied;
  return {};
}

errors::Status ControlHandler::CommitAndFlush(int64_t now) {
  errors::Status committed = agent_.CommitBatch(now);
  // The flush runs even when the commit failed; only afterwards is the commit error preferred over
  // the flush error.
  errors::Status flushed = agent_.enforcer().Flush();
  if (!committed) return committed;
  return flushed;
}

// --- orders ---

errors::Result<std::vector<std::string>> ControlHandler::ApplyOrders(
    std::vector<control::Order> orders) {
  std::vector<std::string> answers;
  errors::Status st = Do([&]() -> errors::Status {
    answers = OrdersOnLoop(orders);
    return {};
  });
  // An error here means the loop did not run the list. Trouble with a single order comes back as
  // its answer text inside a successful result.
  if (!st) return std::unexpected(std::move(st.error()));
  return answers;
}

std::vector<std::string> ControlHandler::OrdersOnLoop(const std::vector<control::Order>& orders) {
  const int64_t now = agent_.clock().NowUnixNanos();
  if (auto st = agent_.store().Begin(); !st) return AllFailed(orders.size(), st.error());
  std::vector<std::string> answers;
  answers.reserve(orders.size());
  bool report = false;
  for (const control::Order& o : orders) answers.push_back(OrderOne(o, now, report));
  // A failed commit keeps the batch's writes for a later one and says so
  // (agent.h): the bans are in force all the same, as the answers say.
  (void)agent_.CommitBatch(now);
  // A failed flush replaces the answers of the whole list, including those of orders that were
  // refused or exempt.
  if (auto st = agent_.enforcer().Flush(); !st) return AllFailed(orders.size(), st.error());
  // Once the new bans are in the state file, where the sender reads them.
  if (report) agent_.senders().report_wake();
  return answers;
}

std::string ControlHandler::OrderOne(const control::Order& o, int64_t now, bool& report) {
  auto value = store::ParseValue(o.value);
  if (!value) return value.error().message();
  sanction::Decider& decider = agent_.decider();
  if (sanction::ExemptAnswer ex = decider.Exempted(*value, now); ex.exempt) {
    return "not banned — exempt here (" + ex.reason + ")";
  }
  const int64_t now_s = now / kSecond;
  store::Sanction s;
  s.value = *value;
  s.ports = o.ports;
  s.origin = "manual";
  s.start = store::FromUnixSeconds(now_s);
  // At second 1,000,000 an order of 3600 seconds ends at 1,003,600. Zero or a negative length
  // takes kOrderForever, which is 315,360,000 seconds.
  s.end = store::FromUnixSeconds(now_s + (o.seconds > 0 ? o.seconds : kOrderForever));
  s.enforced = !agent_.detect_only();
  s.hits = 1;
  s.last_hit = s.start;
  if (!o.report_as.empty() && agent_.reporter() != nullptr) {
    Composed c = agent_.reporter()->ComposeManual(o.report_as, o.lines);
    s.report_comment = std::move(c.comment);
    s.report_categories = std::move(c.categories);
  }
  const std::string text = value->ToString();
  // The first line says who ordered the ban; the order's own lines follow.
  auto store_evidence = [&](int64_t id) {
    std::vector<store::EvidenceLine> lines;
    lines.reserve(o.lines.size() + 1);
    store::EvidenceLine first;
    first.at = s.start;
    first.raw = "manual ban ordered by " + o.by + (o.reason.empty() ? "" : " — " + o.reason);
    lines.push_back(std::move(first));
    lines.insert(lines.end(), o.lines.begin(), o.lines.end());
    (void)agent_.store().AddNewEvidence(id, lines);
  };
  std::optional<store::Sanction> active = decider.ActiveFor(text, now);
  // Stored with enforced set to false; the enforcer and the decider are not told, and no report is
  // woken.
  if (agent_.detect_only()) {
    auto id = agent_.store().AddSanction(s);
    if (!id) return "failed: " + id.error().message();
    store_evidence(*id);
    return "recorded only — this machine is in detect-only";
  }
  enforce::Enforcer& enforcer = agent_.enforcer();
  if (active) {
    // Only a later end is refused. An equal end goes through the update and is answered as
    // extended.
    if (active->end > s.end) {
      return "already banned for longer, until " +
             timefmt::FormatRFC3339(store::UnixSeconds(active->end));
    }
    store::Sanction longer = *active;
    longer.end = s.end;
    if (auto st = enforcer.Update(*active, longer, MomentOf(now)); !st) {
      return "failed: " + st.error().message();
    }
    decider.Note(longer);
    agent_.MarkTouched(s.value);
    return "ban extended until " + timefmt::FormatRFC3339(store::UnixSeconds(s.end));
  }
  auto id = enforcer.Apply(s, MomentOf(now));
  if (!id) return "failed: " + id.error().message();
  s.id = *id;
  decider.Note(s);
  agent_.MarkTouched(s.value);
  store_evidence(s.id);
  ++agent_.metrics().bans;
  // Set but never cleared here, so one reportable ban in the list is enough to wake the sender
  // once after the commit.
  if (!s.report_comment.empty()) report = true;
  return "banned until " + timefmt::FormatRFC3339(store::UnixSeconds(s.end));
}

// --- lifts and report withdrawals ---

errors::Status ControlHandler::ApplyLifts(std::vector<control::Lift> lifts) {
  std::vector<std::string> answers;
  errors::Status st = Do([&]() -> errors::Status {
    answers = LiftsOnLoop(lifts);
    return {};
  });
  // The answers are filled only if the loop ran the function, so they must not be indexed before
  // this check.
  if (!st) return st;
  if (lifts.size() <= kLiftLinesEach) {
    for (size_t i = 0; i < lifts.size(); ++i) {
      log_.Info("lift from the controller",
                {{"value", lifts[i].value}, {"by", lifts[i].by}, {"result", answers[i]}});
    }
  }
  // Withdrawals run here, outside the lambda, because Withdraw calls Do itself and would wait on
  // the loop from the loop. They follow the lifts and do not depend on their answers.
  for (const control::Lift& l : lifts) {
    if (!l.withdraw_report) continue;
    if (agent_.senders().withdraw) {
      Withdraw(l.value, l.by);
    } else {
      log_.Warn(
          "the lift asked to withdraw the report, but this machine does not report — nothing to "
          "withdraw",
          {{"value", l.value}, {"by", l.by}});
    }
  }
  return {};
}

std::vector<std::string> ControlHandler::LiftsOnLoop(const std::vector<control::Lift>& lifts) {
  store::Store& store = agent_.store();
  if (auto st = store.Begin(); !st) return AllFailed(lifts.size(), st.error());
  std::vector<std::string> answers;
  answers.reserve(lifts.size());
  for (const control::Lift& l : lifts) {
    // The time is read anew for each lift, whereas orders and fleet sanctions share one reading
    // per list.
    const int64_t now = agent_.clock().NowUnixNanos();
    answers.push_back(UnbanValue(store, agent_.decider(), agent_.enforcer(), &agent_.evaluator(),
                                 l.value, l.by, l.reason, now));
    // The restore must not put back what the controller lifted.
    if (auto value = store::ParseValue(l.value)) agent_.MarkTouched(*value);
  }
  const int64_t now = agent_.clock().NowUnixNanos();
  (void)agent_.CommitBatch(now);  // a failure keeps the writes, as for orders
  if (auto st = agent_.enforcer().Flush(); !st) return AllFailed(lifts.size(), st.error());
  return answers;
}

void ControlHandler::Withdraw(const std::string& value, const std::string& by) {
  auto parsed = store::ParseValue(value);
  if (!parsed || !parsed->IsSingleIP()) {
    log_.Warn("withdrawing a report: only an address was ever reported, not a range",
              {{"value", value}});
    return;
  }
  // The store is asked with the parsed value's own text, not the spelling the controller sent.
  const std::string text = parsed->ToString();
  int64_t reported = 0;
  errors::Status counted = Do([&]() -> errors::Status {
    auto n = agent_.store().ReportedCount(text);
    reported = n ? *n : 0;
    return {};
  });
  if (!counted) {
    log_.Warn("withdrawing a report failed — the report stands at the provider",
              {{"value", value}, {"outcome", ""}, {"detail", counted.error().message()}});
    return;
  }
  if (reported == 0) {
    log_.Info("withdrawing a report: nothing was reported about it from this machine",
              {{"value", value}});
    return;
  }
  errors::Result<report::Withdrawal> w = [&] {
    // Lives only inside this lambda, so the timer thread is stopped and joined as soon as the
    // provider call returns. The token also fires when the agent stops, which cuts the call short.
    DeadlineStop deadline(stopping_.get_token(), kWithdrawDeadline);
    return agent_.senders().withdraw(parsed->addr(), deadline.token());
  }();
  // The store is marked only after the provider accepted, so a refused or failed call leaves the
  // local reports as they were.
  if (!w || w->outcome != "accepted") {
    log_.Warn("withdrawing a report failed — the report stands at the provider",
              {{"value", value},
               {"outcome", w ? w->outcome : std::string()},
               {"detail", w ? w->detail : w.error().message()}});
    return;
  }
  const std::string detail =
      fmt::format("withdrawn by {}: {} report(s) deleted at the provider", by, w->deleted);
  (void)Do([&]() -> errors::Status {
    store::Store& store = agent_.store();
    if (!store.Begin()) return {};
    const int64_t now = agent_.clock().NowUnixNanos();
    auto marked = store.WithdrawReports(text, detail, SecondOf(now));
    // The commit runs whether or not the marking succeeded; if both fail, the log shows the
    // marking error.
    errors::Status committed = agent_.CommitBatch(now);
    if (!marked || !committed) {
      log_.Error("recording the withdrawal failed",
                 {{"value", value}, {"err", !marked ? marked.error() : committed.error()}});
    }
    return {};
  });
  // The two counts come from different places: deleted is the provider's number, sanctions is what
  // the local store counted before the call.
  log_.Info("report withdrawn at the provider",
            {{"value", value}, {"by", by}, {"deleted", w->deleted}, {"sanctions", reported}});
}

}  // namespace korvantile::agent
