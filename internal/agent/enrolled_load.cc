// The configuration at start-up. The local files must load by themselves,
// enrolled or not. An enrolled machine then hands agent.yaml's state and
// level lines over to the controller, takes the machine state the
// controller last decided (machine.yaml, or once the store's enrolment) and
// loads again with the received bundle under that state; a bundle that no
// longer loads is set aside as "<received>.refused", replacing an earlier
// one, and the local files run until a fresh bundle arrives. An agent.yaml
// another user can change may not put the agent's log outside its log
// directory, and each input whose lines another user can write is told
// once (config/writers.h).
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/hand_over.h"
#include "config/tables.h"
#include "config/writers.h"
#include "internal/agent/agent.h"
#include "internal/agent/config_swap.h"
#include "internal/control/bundle.h"
#include "internal/file/owned.h"
#include "internal/file/path.h"

namespace korvantile::agent {
namespace {

std::unexpected<errors::Error> Refused(const config::Errors& faults) {
  return errors::Fail(
      errors::Error("agent: configuration refused:\n" + faults.Text(), faults.AsError()));
}

// Once per input at start: whose lines another user can write.
void WarnWritableInputs(const config::Config& cfg, const log::Logger& log) {
  for (const config::WritableInput& w : config::WritableInputs(cfg)) {
    log.Warn("log input can be written by a user other than root — " +
                 std::string(config::kWritableInputMeans),
             {{"input", w.input},
              {"file", w.writer.path},
              {"writer", w.writer.who},
              {"files", w.files}});
  }
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

config::LoadOptions Agent::load_options() const {
  config::LoadOptions options;
  options.preset_dir = opts_.preset_dir;
  options.state_file = config::MachineFile(opts_.state_path);
  return options;
}

errors::Status Agent::LoadConfig() {
  config::LoadOptions local_options;
  local_options.preset_dir = opts_.preset_dir;
  auto local = config::Load(opts_.config_dir, local_options);
  if (!local) return Refused(local.error());
  // A configuration another user can change never sends root's writes
  // elsewhere.
  if (config::Errors faults = config::RootWriteFaults(*local); !faults.empty()) {
    return Refused(faults);
  }
  if (local->agent.mode != "enrolled") {
    cfg_ = std::make_shared<const config::Config>(std::move(*local));
    WarnWritableInputs(*cfg_, log_);
    return {};
  }
  HandOverAgentKeys();
  ReadMachineState();
  // A state the controller sent that this agent cannot load under would
  // keep it from starting at all: it starts as if nothing had been heard.
  if (!machine_state_.empty() && !config::IsOneOf(config::kAgentStates, machine_state_)) {
    log_.Warn(
        "machine.yaml holds a state this agent does not know — the rules record until the "
        "controller decides one it knows",
        {{"file", config::MachineFile(opts_.state_path)}, {"state", machine_state_}});
    machine_state_.clear();
  }
  auto enrolled = LoadEnrolledConfig();
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  cfg_ = std::make_shared<const config::Config>(std::move(*enrolled));
  WarnWritableInputs(*cfg_, log_);
  return {};
}

void Agent::HandOverAgentKeys() {
  const std::string path = file::JoinPath(opts_.config_dir, "agent.yaml");
  config::HandOver taken;
  if (auto st = config::HandOverKeys(path, &taken); !st) {
    if (!st.error().Is(errors::Code::kNotFound)) {
      log_.Warn("agent.yaml could not be put right", {{"file", path}, {"err", st.error()}});
    }
    return;
  }
  if (taken.changed) {
    log_.Warn(
        "agent.yaml still carried what the controller decides since this machine enrolled — "
        "commented out; tavrik status says what applies",
        {{"file", path}, {"state", taken.state}, {"level", taken.level}});
  }
}

void Agent::ReadMachineState() {
  const std::string path = config::MachineFile(opts_.state_path);
  config::Machine machine;
  errors::Status read = file::CheckTrusted(path);
  if (read) read = config::ReadMachine(path, &machine);
  if (auto st = std::move(read); !st) {
    log_.Warn("machine.yaml could not be read — starting as if the controller had never spoken",
              {{"file", path}, {"err", st.error()}});
    machine = config::Machine{};
  }
  machine_state_ = machine.state;
  if (!machine_state_.empty()) return;
  // Once, from the enrolment the store remembers: a machine that enrolled
  // before machine.yaml was kept starts the way the controller left it.
  auto view = store::Store::OpenReadOnly(opts_.state_path);
  if (!view) return;
  auto enrolment = view->Enrolment();
  (void)view->Close();
  if (!enrolment || !enrolment->Enrolled() || enrolment->controller_state.empty()) return;
  config::Machine seeded;
  seeded.state = enrolment->controller_state;
  if (auto st = config::WriteMachine(path, seeded, {.unix_nanos = clock_.NowUnixNanos()}); !st) {
    log_.Warn("writing machine.yaml failed", {{"file", path}, {"err", st.error()}});
  }
  machine_state_ = seeded.state;
}

errors::Result<config::Config> Agent::LoadEnrolledConfig() {
  const std::string received = ReceivedDirFor(opts_.state_path);
  // Another user's bundle, or their file in it, would be this machine's
  // configuration.
  if (auto trusted = file::CheckTrustedTree(received); !trusted) {
    return errors::Fail(errors::Error(
        "agent: the configuration received from the controller is refused: " +
            trusted.error().message(),
        trusted.error()));
  }
  // A bundle written but never taken (the agent ended while it was being
  // applied) gives way to the one in force before it.
  if (auto back = control::RecoverBundle(received); !back) {
    log_.Warn("putting the previous configuration back failed",
              {{"dir", received}, {"err", back.error()}});
  } else if (*back) {
    log_.Warn(
        "the configuration last received from the controller was never taken — the one in "
        "force before it is back",
        {{"dir", received}});
  }
  const config::LoadOptions options = load_options();
  auto loaded = config::LoadEnrolled(opts_.config_dir, received, machine_state_, options);
  if (loaded) return std::move(*loaded);
  // Without a bundle the local files under the machine state are at fault:
  // there is nothing to set aside.
  if (!Exists(received)) return Refused(loaded.error());
  const std::string kept = received + ".refused";
  std::error_code ec;
  std::filesystem::remove_all(kept, ec);
  if (std::rename(received.c_str(), kept.c_str()) != 0) {
    return errors::Fail(
        errors::Error("agent: configuration refused (local files with the "
                      "controller's under " +
                          received + "):\n" + loaded.error().Text(),
                      loaded.error().AsError()));
  }
  log_.Warn(
      "the configuration received from the controller no longer loads — set aside, running the "
      "local files until a fresh one arrives",
      {{"kept", kept}, {"err", loaded.error().Text()}});
  auto again = config::LoadEnrolled(opts_.config_dir, received, machine_state_, options);
  if (!again) return Refused(again.error());
  return std::move(*again);
}

void Agent::LogMachineState() {
  const std::string path = config::MachineFile(opts_.state_path);
  if (!machine_state_.empty()) {
    log_.Info("state taken from the controller — enrolled, it decides this machine's state",
              {{"state", machine_state_}, {"from", path}});
  } else {
    log_.Warn("nothing heard from the controller yet — the rules record until it speaks",
              {{"file", path}});
  }
}

}  // namespace korvantile::agent
