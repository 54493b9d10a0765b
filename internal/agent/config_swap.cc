/*
 * Moves a running agent from one configuration to the next while keeping its bans and its
 * half-counted hits. LoadReceived yields a loaded configuration or an error without touching the
 * agent; ReloadUnderState loads one itself and hands it to SwapConfig. SwapConfig builds the new
 * set, lets the old one settle what it still holds, carries over hits, flow counts and active
 * sanctions, and installs last, so the order of its steps matters. RememberSettings stands apart:
 * it writes the controller's settings to machine.yaml and its state to the store when they change.
 */
#include "internal/agent/config_swap.h"

#include "internal/agent/agent.h"
#include "internal/duration/duration.h"
#include "internal/file/owned.h"
#include "internal/file/path.h"

namespace korvantile::agent {

std::string ReceivedDirFor(const std::string& state_path) {
  return file::JoinPath(file::DirName(state_path), "received");
}

errors::Result<std::shared_ptr<const config::Config>> LoadReceived(
    const std::string& config_dir, const std::string& revision, const std::string& dir,
    const std::string& state, const config::LoadOptions& options) {
  // The tree is checked before the loader is given the directory, so one that fails the check
  // contributes nothing.
  if (auto trusted = file::CheckTrustedTree(dir); !trusted) {
    return errors::Fail(errors::Error("received configuration " + revision + " refused: " +
                                          trusted.error().message(),
                                      trusted.error()));
  }
  auto loaded = config::LoadEnrolled(config_dir, dir, state, options);
  if (!loaded) {
    return errors::Fail(errors::Error("received configuration " + revision +
                                          " refused by this agent's loader:\n" +
                                          loaded.error().Text(),
                                      loaded.error().AsError()));
  }
  config::Config& cfg = *loaded;
  // Both words come out as detect-only: under "test", a rule that is on turns detect-only and a
  // rule in another state keeps its own. An empty state takes neither branch, so the agent's state
  // stays what the loader returned.
  if (state == "test" || state == "detect-only") {
    cfg.agent.state = "detect-only";
    for (const std::shared_ptr<config::Rule>& r : cfg.rules) {
      if (r->state == "on") r->state = "detect-only";
    }
  } else if (!state.empty()) {
    cfg.agent.state = state;
  }
  return std::make_shared<const config::Config>(std::move(cfg));
}

// Build is the one step whose failure is returned, and nothing of the running set has changed by
// then. Later failures are logged and the swap still goes through to Install.
errors::Status Agent::SwapConfig(std::shared_ptr<const config::Config> next) {
  auto built = Build(std::move(next));
  if (!built) return std::unexpected(std::move(built.error()));
  const config::Config& cfg = *built->cfg;  // lives on in cfg_ once installed

  if (cfg.agent.log_inputs.size() != cfg_->agent.log_inputs.size()) {
    log_.Warn(
        "log inputs changed in the new configuration — a new pattern is followed from now on, its "
        "files from their end; any other change takes effect at the next restart");
  }
  // detect_only_ is compared here but not set: an enforcing machine that is sent "detect-only"
  // keeps it false, while its rules take the new state with Install.
  if ((cfg.agent.state == "detect-only") != detect_only_) {
    log_.Warn(
        "the machine's state changed in the new configuration — rules follow it now, the data "
        "plane's mode changes at the next restart",
        {{"state", cfg.agent.state}});
  }

  const int64_t now = clock_.NowUnixNanos();
  // Closes the round in progress, so that the pending verdicts below get one of their own from
  // Begin.
  if (auto st = CommitBatch(now); !st) {
    log_.Error("committing before the reload failed", {{"err", st.error()}});
  }

  // The old decider, evaluator and configuration decide what the old
  // evaluator still held back, so it is decided the way it was counted.
  std::vector<eval::Trigger> pending = evaluator_->Flush();
  if (!pending.empty()) {
    // Counted now because the vector is moved into HandleTriggers before the number is logged.
    const size_t n = pending.size();
    if (auto st = store_->Begin(); !st) {
      log_.Error("opening a round for the pending verdicts failed", {{"err", st.error()}});
    } else {
      HandleTriggers(std::move(pending), now);
      if (auto committed = CommitBatch(now); !committed) {
        log_.Error("committing the pending verdicts failed", {{"err", committed.error()}});
      }
      // Sends the bans just decided to the kernel within the swap instead of leaving them to the
      // next pass.
      if (auto flushed = enforcer_->Flush(); !flushed) {
        log_.Error("applying the pending verdicts failed", {{"err", flushed.error()}});
      }
      senders_.report_wake();
    }
    log_.Info("pending verdicts decided before the reload", {{"n", n}});
  }

  // Taken after the old evaluator's Flush, so that what is carried is the counts still short of a
  // verdict. With a threshold of 3, an address that had two hits needs one more after the swap.
  if (auto snapshot = evaluator_->Snapshot()) {
    auto restored = built->evaluator->Restore(
        *snapshot, now, [e = &*built->engine](std::string_view parser, std::string_view raw) {
          // The raw lines are parsed again by the new engine, so the carried hits have the fields
          // the new parsers give them.
          return e->FieldsOf(parser, raw);
        });
    if (restored && *restored > 0)
      log_.Info("hits carried across the reload", {{"hits", *restored}});
  }
  // The hits counted since the controller link last drained them are its
  // to collect from the new evaluator.
  built->evaluator->Unflow(evaluator_->Flow());

  // Only now, once the old decider has decided its last verdicts: the new
  // one takes over its memory of active sanctions (moved, not copied).
  built->decider->Inherit(decider_.get());
  LogInactive(*built);
  // Comes after every step that reads the old evaluator_ and decider_, since it replaces them.
  // built is moved from here, which is why the counts below are read through cfg_.
  Install(std::move(*built));
  log_.Info("configuration reloaded", {{"parsers", cfg_->parsers.size()},
                                       {"rules", cfg_->rules.size()},
                                       {"policies", cfg_->policies.size()},
                                       {"exemptions", cfg_->exemptions.size()}});
  return {};
}

// Leaves the state to the loader, without the rewriting of rule states that LoadReceived does.
// Nothing is returned: each failure is logged with the state asked for, and the installed
// configuration stays.
void Agent::ReloadUnderState(const std::string& state) {
  const std::string received = ReceivedDirFor(opts_.state_path);
  if (auto trusted = file::CheckTrustedTree(received); !trusted) {
    log_.Error(
        "reading the configuration under the controller's state failed — the rules stay as they "
        "are",
        {{"state", state}, {"err", trusted.error()}});
    return;
  }
  auto loaded = config::LoadEnrolled(opts_.config_dir, received, state, load_options());
  if (!loaded) {
    log_.Error(
        "reading the configuration under the controller's state failed — the rules stay as they "
        "are",
        {{"state", state}, {"err", loaded.error().Text()}});
    return;
  }
  if (auto st = SwapConfig(std::make_shared<const config::Config>(std::move(*loaded))); !st) {
    log_.Error("applying the controller's state failed — the rules stay as they are",
               {{"state", state}, {"err", st.error()}});
  }
}

void Agent::RememberSettings(const control::Settings& s) {
  config::Machine m;
  m.state = s.state;
  m.level = s.level;
  m.offer_fleet = s.offer_fleet;
  m.enforce_fleet = s.enforce_fleet;
  m.reporting = s.reporting;
  m.fleet_batch = s.fleet_batch;
  // Zero or less leaves the field at its default; 300 seconds is written as "5m0s".
  if (s.sync_every.count() > 0) {
    m.sync_every = duration::Format(
        std::chrono::duration_cast<std::chrono::nanoseconds>(s.sync_every).count());
  }
  // m has no heard_at set, so the time of hearing plays no part in the comparison, and settings
  // repeated unchanged write neither the file nor the store.
  if (remembered_ == m) return;
  remembered_ = m;
  const std::string path = config::MachineFile(opts_.state_path);
  if (auto st = config::WriteMachine(path, m, {.unix_nanos = clock_.NowUnixNanos()}); !st) {
    log_.Error("writing machine.yaml failed", {{"file", path}, {"err", st.error()}});
  }
  if (auto st = store_->SetControllerState(s.state); !st) {
    log_.Error("remembering the controller's state failed", {{"err", st.error()}});
  }
}

}  // namespace korvantile::agent
