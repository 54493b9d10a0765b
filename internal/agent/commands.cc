// The agent's side of the command table: the tool inserts a row, the
// housekeeping takes the pending rows up every 2 seconds and answers each
// in words. A replay and an enrolment run on tasks of their own, one of
// each at a time, so that the loop never waits on a long read or on the
// network; their rows are answered by the pass that takes their outcome.
#include <functional>

#include "internal/agent/agent.h"
#include "internal/agent/command_verbs.h"
#include "internal/agent/judged_before.h"
#include "internal/store/sanction_value.h"
#include "internal/text/printable.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agent {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// The oldest controller version this agent talks to.
constexpr const char* kMinController = "0.0.1";
// What the log says in place of an enrolment's join token.
constexpr const char* kTokenWord = "join-token";
// What a replay's row says while it waits for the next start.
// The start of a lift's answer, and what follows it while the kernel still
// holds the element.
constexpr std::string_view kUnbanned = "unbanned, was until ";
constexpr std::string_view kRemovalWaits = " — the kernel has not taken the removal yet, will retry";
constexpr const char* kReplayStopped =
    "stopped with the agent before it ended — it runs again when the agent next starts";

store::Time SecondOf(int64_t nanos) { return store::FromUnixSeconds(nanos / kSecond); }

// The moment an answer is written: read then, not the pass's moment, which
// a long pass leaves seconds behind the tool's request.
store::Time AnsweredAt(const clock::Clock& clock) { return SecondOf(clock.NowUnixNanos()); }

// A replay the stop cut short: its row stays pending with a note, for the
// next start to run afresh; acted says how many verdicts it acted on.
void LeavePending(store::Store& st, const log::Logger& log, int64_t id, int64_t acted) {
  if (auto noted = st.NotePending(id, kReplayStopped); !noted) {
    log.Error("answering a command failed", {{"id", id}, {"err", noted.error()}});
  }
  log.Info("replay stopped with the agent — its command stays pending for the next start",
           {{"id", id}, {"acted_on", acted}});
}

// Hands the report's verdicts in force to the trigger handler, one at a
// time, until stop is requested; gives how many it handed, and what became
// of their offenders.
int64_t ActOnVerdicts(Agent& agent, const replay::Report& report, const std::stop_token& stop,
                      int64_t now, OffenderTally* tally = nullptr) {
  int64_t acted = 0;
  for (const replay::Verdict& v : report.verdicts) {
    if (!v.in_force) continue;
    if (stop.stop_requested()) break;
    const Handled handled = agent.HandleTrigger(v.trigger, now);
    if (tally != nullptr) tally->Add(v.offender, handled);
    ++acted;
  }
  return acted;
}

// Takes out of the verdicts in force those an earlier judgment decided
// (a lift of the value, a sanction's start or last hit, its stored
// evidence), counting them as judged: the replay the operator asks for
// decides only what no earlier judgment did, as the replay at start does.
// It is judged when it ends, on the main loop, so a lift asked while it
// read, or queued after it while the agent was stopped, holds too.
void Rejudge(replay::Report& report, JudgedBefore& judged) {
  for (replay::Verdict& v : report.verdicts) {
    if (!v.in_force || !judged(v)) continue;
    v.in_force = false;
    v.judged = true;
    --report.in_force;
    ++report.judged;
    if (auto it = report.by_rule.find(v.rule); it != report.by_rule.end() && --it->second <= 0) {
      report.by_rule.erase(it);
    }
  }
}

}  // namespace

void Agent::AnswerCommands(int64_t now) {
  auto pending = store_->PendingCommands();
  if (!pending) {
    log_.Error("reading pending commands failed", {{"err", pending.error()}});
    return;
  }
  for (const store::Command& c : *pending) {
    if (std::optional<std::string> answer = AnswerCommand(c, now)) {
      Answer(c.id, c.verb, c.argument, *answer);
    }
  }
}

std::optional<std::string> Agent::AnswerCommand(const store::Command& c, int64_t now) {
  if (c.verb == "unban" || c.verb == "lift") {
    std::string answer = UnbanValue(*store_, *decider_, *enforcer_, evaluator_.get(), c.argument,
                                    kOperatorLiftedBy, kOperatorLiftReason, now);
    if (auto value = store::ParseValue(c.argument)) {
      // The restore must not put back what the operator lifted.
      MarkTouched(*value);
      // The answer says what the kernel did: the lift goes to nft now
      // (before its row is committed, as a ban does), and one nft did not
      // take waits in the enforcer's queue.
      if (answer.starts_with(kUnbanned)) {
        FlushEnforcer();
        if (enforcer_->RemovalWaits(*value)) answer += kRemovalWaits;
      }
    }
    return answer;
  }
  if (c.verb == "exempt") return ExemptValue(opts_.config_dir, *decider_, c.argument);
  if (c.verb == "enrol") return AskEnrol(c);
  if (c.verb == "replay") return AskReplay(c);
  return "unknown command";
}

std::optional<std::string> Agent::AskReplay(const store::Command& c) {
  if (c.id == replay_id_) return std::nullopt;
  ReplayArgs args = ParseReplayArgs(c.argument);
  if (!args.error.empty()) return args.error;
  if (replay_id_ != 0) return "a replay is already running — ask again once it has answered";
  replay_id_ = c.id;
  // At most what the evaluator may remember at this moment.
  args.options.max_events = budget_->ceiling() / budget_->bytes_per_line();
  args.options.journalctl = journalctl_.get();
  if (replay_task_.joinable()) replay_task_.join();  // it has handed its outcome over
  // The task keeps the configuration it started with alive by its own
  // reference, whatever a swap does meanwhile.
  replay_task_ = std::jthread([this, id = c.id, options = std::move(args.options),
                               cfg = cfg_](std::stop_token stop) mutable {
    options.now_unix_nanos = clock_.NowUnixNanos();
    options.stop = std::move(stop);
    (void)replay_done_.TryPush(ReplayOutcome{id, replay::Run(*cfg, options)});
  });
  return std::nullopt;
}

std::optional<std::string> Agent::AskEnrol(const store::Command& c) {
  if (std::optional<std::string> refusal = EnrolRefusal(cfg_->agent)) return refusal;
  // One enrolment at a time; the others wait their turn in the table.
  if (enrol_id_ != 0) return std::nullopt;
  enrol_id_ = c.id;
  if (enrol_task_.joinable()) enrol_task_.join();
  enrol_task_ =
      std::jthread([this, id = c.id, url = cfg_->agent.controller, token = c.argument,
                    host = opts_.hostname, version = opts_.version](std::stop_token stop) {
        (void)enrol_done_.TryPush(
            EnrolOutcome{id, control::Enrol(url, token, host, version, kMinController, stop)});
      });
  return std::nullopt;
}

void Agent::Answer(int64_t id, std::string_view verb, std::string_view argument,
                   const std::string& answer) {
  const bool secret = verb == "enrol";
  const store::Time at = AnsweredAt(clock_);
  errors::Status st =
      secret ? store_->AnswerBlanking(id, answer, at) : store_->Answer(id, answer, at);
  if (!st) {
    log_.Error("answering a command failed", {{"id", id}, {"err", st.error()}});
    return;
  }
  log_.Info(verb, {{"hits", 0},
                   {"rule", "operator"},
                   {"action", verb},
                   {"target", secret ? std::string_view(kTokenWord) : argument},
                   {"for", answer}});
}

void Agent::TakeOutcomes(int64_t now) {
  if (std::optional<ReplayOutcome> done = replay_done_.TryTake()) {
    replay_id_ = 0;
    if (done->report && done->report->stopped) {
      LeavePending(*store_, log_, done->id, 0);
    } else {
      FinishReplay(done->id, done->report, now);
    }
  }
  if (std::optional<EnrolOutcome> done = enrol_done_.TryTake()) {
    enrol_id_ = 0;
    std::string answer;
    if (!done->enrolled) {
      answer = "enrolment failed: " + done->enrolled.error().message();
    } else if (auto saved = store_->SaveEnrolment(
                   opts_.hostname, done->enrolled->credential, done->enrolled->fingerprint,
                   done->enrolled->controller_version, SecondOf(now));
               !saved) {
      answer = "enrolled, but saving the credential failed: " + saved.error().message();
    } else {
      answer = EnrolledAnswer(cfg_->agent.controller, done->enrolled->controller_version,
                              done->enrolled->fingerprint);
    }
    // The controller's words reach root's terminal through the tool.
    Answer(done->id, "enrol", "", text::Printable(answer));
  }
}

void Agent::FinishReplay(int64_t id, errors::Result<replay::Report>& report, int64_t now) {
  std::string answer;
  if (!report) {
    answer = "failed: " + report.error().message();
  } else {
    JudgedBefore judged(*store_);
    Rejudge(*report, judged);
    SayUnjudged(judged);
    // The agent's stop, which Run gives start-up and the loop alike.
    OffenderTally tally;
    const int64_t acted = ActOnVerdicts(*this, *report, opts_.stop, now, &tally);
    if (acted < report->in_force) {
      // Stopped part way: the next start runs it afresh, as one stopped
      // while reading.
      LeavePending(*store_, log_, id, acted);
      return;
    }
    answer = ReplayAnswer(*report, tally);
  }
  if (auto st = store_->Answer(id, answer, AnsweredAt(clock_)); !st) {
    log_.Error("answering a command failed", {{"id", id}, {"err", st.error()}});
  }
  log_.Info("replay finished", {{"result", answer}});
}

void Agent::SayUnjudged(const JudgedBefore& judged) {
  if (judged.unread() == 0) return;
  ++metrics_.errors;
  log_.Error("reading what the last run judged failed — those offenders left as they are",
             {{"offenders", judged.unread()}, {"err", judged.first_error()}});
}

void Agent::StopReplay() {
  if (!replay_task_.joinable()) return;
  replay_task_.request_stop();
  replay_task_.join();
  TakeOutcomes(clock_.NowUnixNanos());
}

std::optional<replay::Report> Agent::ReplayOnStart(int64_t now) {
  const int64_t span = cfg_->agent.replay_on_start.ns;
  if (span <= 0) return std::nullopt;
  replay::Options options;
  options.since_nanos = span;
  options.now_unix_nanos = now;
  options.max_events = budget_->budget();
  options.stop = opts_.stop;
  options.in_force_only = true;  // the verdicts acted on; the rest are counts
  options.journalctl = journalctl_.get();
  // What the last run judged already: judging it again would lengthen its
  // bans and undo the operator's lifts.
  JudgedBefore judged(*store_);
  options.judged = std::ref(judged);
  const int64_t began = clock_.MonotonicNanos();
  auto report = replay::Run(*cfg_, options);
  SayUnjudged(judged);
  if (!report) {
    ++metrics_.errors;
    log_.Error("reading the logs' past failed", {{"err", report.error()}});
    return std::nullopt;
  }
  if (report->stopped) {
    log_.Info("stopped while reading the logs' past — nothing decided from it",
              {{"lines", report->lines}, {"took", CompactDur(clock_.MonotonicNanos() - began)}});
    return std::nullopt;
  }
  OpenBatch(now);
  const int64_t acted = ActOnVerdicts(*this, *report, opts_.stop, now);
  (void)CommitBatch(now);  // counts and logs its failure, keeping the writes
  if (auto st = enforcer_->Flush(); !st) {
    ++metrics_.errors;
    once_.SayEnforceFailed(log_, st.error());
  }
  if (acted < report->in_force) {
    log_.Info("stopped while acting on the logs' past — the rest is judged at the next start",
              {{"acted_on", acted}, {"in_force", report->in_force}});
    return std::nullopt;
  }
  if (report->capped > 0) {
    log_.Warn("the past outgrew the memory budget — judged the newest evidence only",
              {{"kept_from", timefmt::FormatRFC3339(report->capped_since / kSecond)},
               {"dropped_hits", report->capped}});
  }
  if (report->trimmed > 0) {
    log_.Warn("the past outgrew the rules' memory budget — the verdicts of the lines it "
              "dropped are missing",
              {{"dropped_lines", report->trimmed}});
  }
  log_.Info("read the logs' past", {{"over", CompactDur(span)},
                                    {"lines", report->lines},
                                    {"acted_on", report->in_force},
                                    // Lines from before the span are too old as well.
                                    {"too_old", report->lapsed + report->before_span},
                                    {"judged_before", report->judged},
                                    {"took", CompactDur(clock_.MonotonicNanos() - began)}});
  return std::move(*report);
}

}  // namespace korvantile::agent
