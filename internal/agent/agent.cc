// Start-up of the agent, in the order the steps must run. Its fatal errors:
//
//   state path empty               "agent: no state path"
//   configuration does not load    "agent: configuration refused:\n<faults>"
//   state dir not made        "agent: the state file's directory <dir> cannot be made: <cause>"
//   state dir not root's or ours   "agent: the state file's directory is refused: <dir>: owned by uid <n>, ..."
//   another agent on the state     "agent: the state file <path> is in use by another agent (pid <n>) — ..."
//   state file does not open       the store's error
//   parsers, decider, evaluator    their error
//   nftables probe                 "agent: <cause>"
//   table rebuild                  "agent: preparing the data plane: <cause>"
//   report preset's categories     "agent: report preset "<name>": <cause>"
#include "internal/agent/agent.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "config/load.h"
#include "internal/agent/config_swap.h"
#include "internal/agent/control_handler.h"
#include "internal/agent/descriptors.h"
#include "internal/agent/feeds.h"
#include "internal/agent/hits_file.h"
#include "internal/agent/hook_sender.h"
#include "internal/agent/link.h"
#include "internal/agent/own_addresses.h"
#include "internal/agent/report_source.h"
#include "internal/agent/trigger_handler.h"
#include "internal/file/disk.h"
#include "internal/file/owned.h"
#include "internal/file/path.h"
#include "internal/file/writers.h"
#include "internal/nft/element.h"
#include "internal/sqlite/sqlite_error.h"
#include "report/sender.h"

namespace korvantile::agent {
namespace {

// The state file's directory is the agent's alone.
constexpr mode_t kStateDirMode = 0700;

// The files SQLite keeps beside the state file: its write-ahead log and
// shared memory, in the order of Agent::side_identity_.
constexpr std::array<const char*, 2> kSideSuffixes = {"-wal", "-shm"};

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Makes dir and its missing parents, each 0700.
errors::Status MakeStateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  const std::string parent = file::DirName(dir);
  if (parent != dir) {
    if (auto made = MakeStateDir(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), kStateDirMode) != 0 && errno != EEXIST) {
    return errors::Fail(errors::Error::FromErrno("mkdir " + dir, errno));
  }
  return {};
}

// A state directory that others may write to lets them replace what the
// agent keeps there (the state file with the controller's credential, the
// received bundle): one the agent owns is narrowed to 0700. A directory
// with the sticky bit is a shared one such as /tmp and keeps its mode; a
// directory others may only read is left as the operator made it. What
// was seen, for the log; nullopt when there is nothing to say.
std::optional<std::string> NarrowStateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return std::nullopt;
  }
  const mode_t mode = st.st_mode & 07777;
  if ((mode & S_ISVTX) != 0) {
    return fmt::format(
        "the state directory {} is shared (mode {:04o}) — keep the state file, which holds the "
        "controller's credential, in a directory of its own",
        dir, mode);
  }
  if (::chmod(dir.c_str(), kStateDirMode) != 0) {
    return fmt::format(
        "the state directory {} is writable by others (mode {:04o}) and could not "
        "be narrowed: {}",
        dir, mode, std::strerror(errno));
  }
  return fmt::format(
      "the state directory holds the controller's credential; narrowed to owner-only: {} (was "
      "{:04o})",
      dir, mode);
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

Agent::Agent(Options options)
    : opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : clock::SystemClock()),
      log_(opts_.logger.handler() ? opts_.logger : log::Default()),
      once_(clock_),
      library_(opts_.applier == nullptr ? std::make_unique<nft::Library>() : nullptr),
      applier_(opts_.applier != nullptr ? opts_.applier : library_.get()),
      warnings_(log_) {
  if (opts_.poll_interval_nanos <= 0) opts_.poll_interval_nanos = kDefaultPollInterval;
  if (opts_.rescan_every_nanos <= 0) opts_.rescan_every_nanos = kDefaultRescanEvery;
  if (opts_.version.empty()) opts_.version = "dev";
  if (opts_.hostname.empty()) opts_.hostname = HostName();
}

Agent::~Agent() {
  // The inputs' tasks wake the loop through the request queue, which goes
  // before them.
  inputs_.reset();
  // The link first: its requests wait on the loop's queue, and it reads
  // through a view of its own.
  if (control_) control_->Stop();
  if (link_task_.joinable()) {
    link_task_.request_stop();
    link_task_.join();
  }
  // Side tasks first: the list task's carve reads the geo store, the
  // restore and the kernel watch's audits read through the state file's
  // pool, the hook sender and the aggregates through views of their own; a
  // replay or an enrolment under way hands its outcome to no one.
  if (replay_task_.joinable()) {
    replay_task_.request_stop();
    replay_task_.join();
  }
  if (enrol_task_.joinable()) {
    enrol_task_.request_stop();
    enrol_task_.join();
  }
  aggregates_.reset();
  feeds_.reset();
  // The restore's tasks and the watch's read through the state file's pool.
  enforcement_.reset();
  enforcer_ = nullptr;
  if (hook_task_.joinable()) {
    hook_task_.request_stop();
    hook_task_.join();
  }
  hooks_.reset();
  if (report_task_.joinable()) {
    report_task_.request_stop();
    report_task_.join();
  }
  if (store_) (void)store_->Close();
}

errors::Result<std::unique_ptr<Agent>> Agent::Start(Options options) {
  if (options.state_path.empty()) return errors::Fail("agent: no state path");
  std::unique_ptr<Agent> agent(new Agent(std::move(options)));
  if (auto st = agent->Prepare(); !st) return std::unexpected(std::move(st.error()));
  return agent;
}

errors::Status Agent::Prepare() {
  if (auto st = LockState(); !st) return st;
  if (auto st = LoadConfig(); !st) return st;
  // Where the followed files stand now: what is appended to them while the
  // rest of the start runs (a large state file, a table to rebuild) is read.
  inputs_ = std::make_unique<Inputs>(log_, clock_, attribution_, metrics_,
                                     JournalSource{.run = JournalSource::Following(journalctl_)},
                                     [this] { wake_.Signal(); },
                                     FollowedFileBound(RaiseDescriptorLimit()));
  inputs_->Mark(*cfg_);
  const config::Agent& settings = cfg_->agent;
  hits_path_ = HitsPathFor(opts_.state_path);
  hits_saver_ = std::make_unique<HitsSaver>(hits_path_, log_);

  machine_memory_ = opts_.machine_memory ? opts_.machine_memory() : MachineMemory();
  ceiling_ = CeilingFrom(settings.limits.memory, machine_memory_);
  SetSoftLimit(ceiling_.bytes);
  budget_.emplace(ceiling_.bytes, log_);

  const int64_t now = clock_.NowUnixNanos();
  started_ = now;
  if (auto st = OpenState(now); !st) return st;
  if (settings.mode == "enrolled") LogMachineState();
  if (auto st = BuildEngine(now); !st) return st;
  detect_only_ = settings.state == "detect-only";
  if (auto st = PrepareDataPlane(now); !st) return st;
  LogLoaded();
  StartSideParts(now);
  // The followed files resume where the replay of their past stopped.
  const std::optional<replay::Report> past = ReplayOnStart(now);
  inputs_->Start(*cfg_, past ? &*past : nullptr);
  return {};
}

errors::Status Agent::LockState() {
  const std::string dir = file::DirName(opts_.state_path);
  // Nothing is made through a directory another user can change; the
  // state directory's own mode is narrowed below.
  if (auto w = file::FirstWriter(file::DirName(dir), file::kServiceAccounts)) {
    return errors::Fail("agent: the state file's directory is refused: " + w->path +
                            " can be written by " + w->who +
                            " — nothing is kept where another user can redirect it",
                        errors::Code::kPermission);
  }
  if (auto made = MakeStateDir(dir); !made) {
    return errors::Fail(errors::Error(
        "agent: the state file's directory " + dir + " cannot be made: " + made.error().message(),
        made.error()));
  }
  if (auto trusted = file::CheckTrusted(dir); !trusted) {
    return errors::Fail(errors::Error(
        "agent: the state file's directory is refused: " + trusted.error().message() +
            " — it must be root's or this agent's user's own",
        trusted.error()));
  }
  if (const std::optional<std::string> note = NarrowStateDir(dir)) log_.Warn(*note);
  auto lock = StateLock::Take(opts_.state_path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  lock_ = std::move(*lock);
  return {};
}

errors::Status Agent::OpenState(int64_t now) {
  auto opened = store::Store::Open(opts_.state_path);
  if (!opened && StateFileDamaged(opened.error())) {
    const std::string& path = opts_.state_path;
    const errors::Error* said = &opened.error();  // SQLite's own words, innermost
    while (said->cause() != nullptr) said = said->cause();
    return errors::Fail(errors::Error(
        fmt::format("agent: the state file {} is damaged ({}) — move it aside with its -wal and "
                    "-shm (mv {} {}.damaged); the next start makes a new, empty one. Until "
                    "then the kernel keeps the bans in force until their time-outs; the new "
                    "file holds none of them, so the agent's start lifts them",
                    path, said->message(), path, path),
        opened.error()));
  }
  if (!opened) return std::unexpected(std::move(opened.error()));
  store_.emplace(std::move(*opened));
  if (auto id = file::IdentityOf(opts_.state_path)) state_identity_ = *id;
  NoteSideFiles();
  store_->HoldWrites(ceiling_.bytes / kKeptShareOfCeiling);
  // A flood's rows go in on a thread of their own while the loop reads on.
  if (auto ahead = store_->WriteAheadOn(); !ahead) {
    log_.Warn("the values of the stored sanctions could not be read; each new offender's earlier "
              "bans are counted in the state file",
              {{"err", ahead.error()}});
  }
  for (const std::string& note : store_->TakeNotes()) log_.Warn(note);
  store::CopiesEnded ended =
      store_->EndDuplicateCopies(store::FromUnixSeconds(now / 1'000'000'000));
  if (!ended.ok()) {
    log_.Warn("the fleet copies recorded twice could not be ended",
              {{"err", ended.status.error()}});
  } else if (ended.ended > 0) {
    log_.Info("fleet copies recorded twice, ended — the one ending last stays",
              {{"ended", ended.ended}});
  }
  return {};
}

std::vector<store::Store*> Agent::SideViews() {
  std::vector<store::Store*> views;
  for (std::optional<store::Store>* view : {&report_view_, &link_view_}) {
    if (*view) views.push_back(&**view);
  }
  if (hooks_) views.push_back(&hooks_->view());
  if (aggregates_ && aggregates_->view() != nullptr) views.push_back(aggregates_->view());
  return views;
}

void Agent::LeaveThePathAlone() {
  store_->KeepSideFiles();
  for (store::Store* view : SideViews()) view->KeepSideFiles();
}

void Agent::NoteSideFiles() {
  for (size_t i = 0; i < kSideSuffixes.size(); ++i) {
    auto id = file::IdentityOf(opts_.state_path + kSideSuffixes[i]);
    side_identity_[i] = id ? *id : file::Identity{};
  }
}

void Agent::CheckLock() {
  const std::string& path = opts_.state_path;
  if (lost_ || lock_.HeldAt(path)) return;
  errors::Status taken = MakeStateDir(file::DirName(path));
  if (taken) taken = file::CheckTrusted(file::DirName(path));
  if (taken) {
    auto lock = StateLock::Take(path);
    if (lock) {
      lock_ = std::move(*lock);
      lock_said_.clear();
      log_.Warn("the state file's lock was removed while the agent ran — written back and taken "
                "again",
                {{"file", StateLock::PathFor(path)}});
      return;
    }
    taken = errors::Fail(std::move(lock.error()));
  }
  if (taken.error().Is(errors::Code::kBusy)) {
    // Another agent runs on the path now: fighting over the kernel's table
    // would leave neither's bans in force. This one gives way, and nothing
    // it closes touches the other's files.
    LeaveThePathAlone();
    lost_ = errors::Error(
        "agent: another agent took the state file " + path +
            " while this one ran — stopped without touching the kernel's table, which is "
            "left to it",
        taken.error());
    log_.Error("another agent took the state file while this one ran — this one stops and leaves "
               "the kernel's table to it",
               {{"file", path}, {"err", taken.error()}});
    return;
  }
  if (lock_said_ != taken.error().message()) {
    lock_said_ = taken.error().message();
    log_.Error("the state file's lock was removed while the agent ran and could not be taken "
               "again — will try again",
               {{"file", StateLock::PathFor(path)}, {"err", taken.error()}});
  }
}

void Agent::CheckStateFile(int64_t now) {
  const std::string& path = opts_.state_path;
  if (lost_) return;
  struct stat st {};
  // The entry itself: a link put at the path is no longer the file opened.
  if (::lstat(path.c_str(), &st) == 0) {
    const file::Identity at_path{static_cast<uint64_t>(st.st_dev),
                                 static_cast<uint64_t>(st.st_ino)};
    if (at_path == state_identity_) {
      NoteSideFiles();
      return;
    }
    if (state_said_ != "replaced") {
      state_said_ = "replaced";
      const std::string own = TakeSideFilesAway();
      log_.Error(
          "the state file at its path is not the one the agent opened — it leaves the new one as "
          "it was put and goes on with the one it opened; restart the agent to take the new one",
          {{"file", path},
           {"own", own.empty() ? "no name any more: what it records is lost when it stops" : own}});
    }
    return;
  }
  if (errno != ENOENT && errno != ENOTDIR) return;
  if (auto put = WriteStateBack(now); !put) {
    if (state_said_ != put.error().message()) {
      state_said_ = put.error().message();
      log_.Error(
          "the state file was removed while the agent ran and could not be written back — "
          "will try again",
          {{"file", path}, {"err", put.error()}});
    }
    return;
  }
  state_said_.clear();
  log_.Error(
      "the state file was removed while the agent ran — written back at its path from the "
      "open connection, nothing lost",
      {{"file", path}});
}

std::string Agent::TakeSideFilesAway() {
  LeaveThePathAlone();
  const std::string own = file::NameOfOpen(state_identity_);
  const std::string& path = opts_.state_path;
  for (size_t i = 0; i < kSideSuffixes.size(); ++i) {
    const std::string side = path + kSideSuffixes[i];
    auto id = file::IdentityOf(side);
    // A side file that is not the one this agent's file had is the new
    // file's own.
    if (!id || *id != side_identity_[i] || side_identity_[i] == file::Identity{}) continue;
    const bool moved = !own.empty() && own != path
                           ? ::rename(side.c_str(), (own + kSideSuffixes[i]).c_str()) == 0
                           : ::unlink(side.c_str()) == 0;
    if (!moved) {
      log_.Warn("the agent's own side file could not be taken away from the new state file",
                {{"file", side}, {"err", std::string(std::strerror(errno))}});
    }
  }
  return own;
}

errors::Status Agent::WriteStateBack(int64_t now) {
  const std::string& path = opts_.state_path;
  // What the batch holds goes into the copy; a commit that fails is logged
  // there and keeps it for the file to come.
  if (store_->InBatch()) (void)CommitBatch(now);
  if (auto made = MakeStateDir(file::DirName(path)); !made) return made;
  if (auto trusted = file::CheckTrusted(file::DirName(path)); !trusted) return trusted;
  // Never beside another agent's state: the lock at the path is this one's.
  if (!lock_.HeldAt(path)) return errors::Fail("the state file's lock is not this agent's");
  // The other views first, so that nothing they write after the copy is
  // lost; every connection closes before the copy takes the path, so that
  // none of the old file's is left to treat the new one's log as its own.
  std::vector<store::Store*> views = SideViews();
  std::vector<store::Store*> drained;
  auto resume = [&drained] {
    for (store::Store* view : drained) view->Resume();
  };
  for (store::Store* view : views) {
    if (auto st = view->Drain(kDrainWait); !st) {
      resume();
      return st;
    }
    drained.push_back(view);
  }
  const std::string copy = path + ".restoring";
  (void)::unlink(copy.c_str());
  errors::Status put = store_->BackupTo(copy);
  if (put) put = store_->Drain(kDrainWait);
  if (put) {
    drained.push_back(&*store_);
    // The removed file's write-ahead log and shared memory, when SQLite
    // left them at the path, belong to it and not to the copy.
    for (const char* side : kSideSuffixes) (void)::unlink((path + side).c_str());
    put = file::SystemDisk().Rename(copy, path);
  }
  if (put) {
    if (auto synced = file::SystemDisk().SyncDir(file::DirName(path)); !synced) {
      log_.Warn("the state file was written back, but its directory could not be synced — a "
                "power loss may still lose it",
                {{"dir", file::DirName(path)}, {"err", synced.error()}});
    }
  }
  if (!put) (void)::unlink(copy.c_str());
  resume();
  if (!put) return put;
  if (auto id = file::IdentityOf(path)) state_identity_ = *id;
  return {};
}

errors::Status Agent::BuildEngine(int64_t now) {
  history_.emplace(*store_);
  auto own = opts_.own_addresses ? opts_.own_addresses() : OwnAddresses();
  if (!own) {
    log_.Warn("reading the machine's own addresses failed — only loopback is built-in exempt",
              {{"err", own.error()}});
  } else {
    own_addresses_ = std::move(*own);
  }
  geo_ = std::make_unique<GeoStore>(cfg_->agent.geoip, opts_.state_path, log_);

  auto built = Build(cfg_);
  if (!built) return std::unexpected(std::move(built.error()));
  LogInactive(*built);
  hits_kept_ = RestoreHits(
                   hits_path_, *built->evaluator, now,
                   [e = &*built->engine](std::string_view parser, std::string_view raw) {
                     return e->FieldsOf(parser, raw);
                   },
                   static_cast<size_t>(ceiling_.bytes), opts_.stop, log_) ==
               HitsRestore::kStopped;
  Install(std::move(*built));
  return {};
}

errors::Result<Agent::Holders> Agent::Build(std::shared_ptr<const config::Config> cfg) {
  Holders h;
  auto engine = parse::Engine::New(cfg->parsers);
  if (!engine) return std::unexpected(std::move(engine.error()));
  h.engine.emplace(std::move(*engine));

  auto decider = sanction::NewDecider(*cfg, &*history_, clock_);
  if (!decider) return std::unexpected(std::move(decider.error()));
  h.decider = std::move(*decider);
  if (!own_addresses_.empty()) h.decider->ExemptSelf(own_addresses_);
  h.decider->SetMaxActive(ActiveSanctionBound(ceiling_.bytes));
  const bool have_geo = geo_->Ready();
  if (have_geo) {
    h.decider->SetOrigin([geo = geo_.get()](const netaddr::Addr& a) {
      GeoOrigin o = geo->Origin(a);
      return sanction::Origin{std::move(o.country), o.asn};
    });
  }

  eval::Partitioned parts = eval::Partition(cfg->rules, have_geo);
  h.inactive = std::move(parts.messages);
  eval::Options options;
  options.max_groups = GroupBudget(budget_->budget());
  options.max_events_total = budget_->budget();
  options.count_scale = [d = h.decider.get()](std::string_view rule, std::string_view key,
                                              int64_t points) {
    return d->CountScale(rule, key, points);
  };
  if (have_geo) {
    options.origin = [geo = geo_.get()](const netaddr::Addr& a) {
      GeoOrigin o = geo->Origin(a);
      return eval::Origin{std::move(o.country), o.asn};
    };
  }
  options.clock = &clock_;
  auto evaluator = eval::Evaluator::New(parts.rules, std::move(options));
  if (!evaluator) return std::unexpected(std::move(evaluator.error()));
  h.evaluator = std::move(*evaluator);

  // Its fault reads the same at start-up and in a swap.
  auto reporter = Reporter::New(*cfg);
  if (!reporter) return errors::FailWrap(std::move(reporter.error()), "agent");
  h.reporter = std::move(*reporter);
  h.alerts = AlertTable(*cfg);
  h.cfg = std::move(cfg);
  return h;
}

void Agent::LogInactive(const Holders& h) {
  for (const std::string& m : h.inactive) {
    log_.Warn("config entry inactive on this agent", {{"entry", m}});
  }
  for (const std::string& entry : h.decider->Skipped()) {
    log_.Warn("config entry inactive on this agent", {{"entry", entry}});
  }
  // The package's rules for services this machine does not run are idle
  // as a matter of course; a rule the operator wrote that cannot fire is
  // worth a warning.
  std::vector<std::string> shipped;
  std::vector<std::string> own;
  const std::string mine = file::CleanPath(opts_.config_dir) + "/";
  for (const config::Rule* rule : h.cfg->IdleRules()) {
    (file::CleanPath(rule->file).starts_with(mine) ? own : shipped).push_back(rule->name);
  }
  if (!shipped.empty()) {
    log_.Info("rules idle here — no log of their kind on this machine",
              {{"rules", Joined(shipped)}});
  }
  if (!own.empty()) {
    log_.Warn("rules of yours idle here — no log of their kind on this machine, they never fire",
              {{"rules", Joined(own)}});
  }
}

void Agent::Install(Holders h) {
  // Swapped, so the old set goes when h does: the evaluator (which calls
  // into its decider) before the decider.
  std::swap(engine_, h.engine);
  std::swap(decider_, h.decider);
  std::swap(evaluator_, h.evaluator);
  // A save's copy follows the evaluator it began with.
  if (hits_saver_) hits_saver_->Drop();
  std::swap(reporter_, h.reporter);
  std::swap(cfg_, h.cfg);
  std::swap(alerts_, h.alerts);
}

errors::Status Agent::PrepareDataPlane(int64_t now) {
  // The kernel watch reads the kernel that nft writes: where the applier
  // is nft itself, not a stand-in.
  const bool readable = library_ != nullptr || dynamic_cast<nft::Exec*>(applier_) != nullptr;
  enforcement_.emplace(enforce::EnforcementOptions{.store = &*store_,
                                                   .applier = applier_,
                                                   .reader = readable ? &netlink_ : nullptr,
                                                   .clock = &clock_,
                                                   .log = log_,
                                                   .host = &enforcement_host_,
                                                   .detect_only = detect_only_});
  enforcer_ = &enforcement_->enforcer();
  if (detect_only_) return {};
  if (auto st = enforcement_->Prepare(); !st) {
    return errors::FailWrap(std::move(st.error()), "agent");
  }
  feeds_ = std::make_unique<Feeds>(applier_, log_, ReceivedDirFor(opts_.state_path));
  LoadFeeds();
  // What was asked while no agent ran is done first, in the order asked:
  // the restore then reads a lift queued meanwhile as lifted, and never
  // puts its element back.
  AnswerCommands(now);
  enforcement_->Start(now);
  return {};
}

void Agent::LogLoaded() {
  const config::Config& c = *cfg_;
  int64_t journald = 0;
  for (const config::LogInput& in : c.agent.log_inputs) journald += in.unit.empty() ? 0 : 1;
  const int64_t files = static_cast<int64_t>(c.agent.log_inputs.size()) - journald;
  log_.Info("loaded", {{"parsers", c.parsers.size()},
                       {"rules", c.rules.size()},
                       {"policies", c.policies.size()},
                       {"exemptions", c.exemptions.size()},
                       {"trust", c.trust.size()},
                       {"inputs", std::to_string(files) + " files, " + std::to_string(journald) +
                                      " journald"}});
  if (opts_.output != nullptr && !c.agent.log_file.empty()) {
    if (auto st = opts_.output->AddFile(c.agent.log_file); !st) {
      log_.Error("could not open log_file — the log goes to the journal only",
                 {{"log_file", c.agent.log_file}, {"err", st.error()}});
      opts_.output->Settle();
    } else {
      log_.Info("logging to", {{"file", c.agent.log_file}});
    }
  } else if (opts_.output != nullptr) {
    opts_.output->Settle();
  } else if (!c.agent.log_file.empty()) {
    log_.Warn("log_file is set, but this agent was started with a fixed log destination",
              {{"log_file", c.agent.log_file}});
  }
  // Parsers idle for want of their kind of log are told as the idle rules.
  for (const std::string& unread : c.UnreadInputs()) log_.Warn(unread);
  // A tree that holds copies of the presets replaces every one of them:
  // one line says how many, the names are for the debug level.
  int64_t replaced = 0;
  for (const config::Note& n : c.notes) {
    if (n.level == config::kNotice && n.msg.ends_with(config::kReplacesPreset)) {
      ++replaced;
      log_.Debug(n.msg, {{"where", n.file}});
      continue;
    }
    log_.Log(n.level == config::kWarning ? log::kWarn : log::kInfo, n.msg, {{"where", n.file}});
  }
  if (replaced > 0) {
    log_.Info("presets of this package replaced by yours — each named at log level debug",
              {{"replaced", replaced}, {"where", opts_.config_dir}});
  }
  if (detect_only_) {
    log_.Warn(
        "detect-only: every rule records what it would do, nothing is enforced and nftables is "
        "not touched");
  } else {
    log_.Info("restoring enforcement from store in the background");
  }
  log_.Info("memory ceiling", {{"limit", HumanBytes(static_cast<uint64_t>(ceiling_.bytes))},
                               {"source", ceiling_.source},
                               {"machine", HumanBytes(static_cast<uint64_t>(machine_memory_))},
                               {"buffered_events", budget_->budget()}});
}

void Agent::StartSideParts(int64_t now) {
  const config::Config& c = *cfg_;
  const bool provider = !c.agent.reporting.provider.empty();
  if (provider && !c.secrets.abuseipdb.On()) {
    log_.Info("reporting is switched off (secrets.yaml, enabled: false) — nothing leaves");
  } else if (provider && !detect_only_ && reporter_) {
    StartReporting();
  }
  if (!c.agent.hooks.empty() && !detect_only_) {
    hooks_ = OpenHookSender(c.agent.hooks, opts_.state_path, log_);
    if (hooks_) {
      HookSender* hooks = hooks_.get();
      hook_task_ = std::jthread([hooks](std::stop_token stop) { hooks->Run(stop); });
      senders_.hook_wake = [hooks] { hooks->Wake(); };
    }
  }
  StartControl();
  OpenAggregates();
  last_commit_ = last_hits_save_ = now;
  last_housekeeping_ = last_rescan_ = now;
}

void Agent::StartControl() {
  control_ = std::make_unique<ControlHandler>(*this, machine_state_);
  if (cfg_->agent.mode != "enrolled") return;
  auto view = store::Store::OpenReadWriteNoMigrate(opts_.state_path);
  if (!view) {
    log_.Error("controller link disabled — opening a second view of the store failed",
               {{"err", view.error()}});
    return;
  }
  link_view_.emplace(std::move(*view));
  control::Options options = LinkOptions(*this, *control_, *link_view_);
  log_.Info("enrolled: talking to the controller",
            {{"controller", options.url}, {"received", options.received_dir}});
  link_task_ = std::jthread(RunLink, std::move(options), log_);
}

void Agent::StartReporting() {
  const config::Config& c = *cfg_;
  auto view = store::Store::OpenReadWriteNoMigrate(opts_.state_path);
  if (!view) {
    log_.Error("reporting disabled — opening a second view of the store failed",
               {{"err", view.error()}});
    return;
  }
  report_view_.emplace(std::move(*view));
  report_source_ = std::make_unique<ReportSource>(*report_view_, clock_);
  report_client_ = std::make_unique<report::AbuseIPDB>();
  report_client_->key = c.secrets.abuseipdb.key;
  report_client_->endpoint = c.agent.reporting.endpoint;
  report_client_->transport = opts_.report_transport;
  report_client_->clock = &clock_;
  const config::ReportLimit& limit = c.secrets.abuseipdb.daily_limit;
  report::SenderOptions options;
  options.provider = report_client_.get();
  options.source = report_source_.get();
  options.allowance = report::Allowance(limit.n, limit.is_auto);
  options.log = log_;
  options.every = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(c.agent.reporting.interval.ns));
  options.clock = &clock_;
  report_sender_ = std::make_unique<report::Sender>(std::move(options));
  // Where the owed reports begin is read here, before the first pass: read
  // on the sender's task, it could come after the first bans and pass them.
  if (!report_sender_->Start()) {
    report_sender_.reset();
    return;
  }

  report::Sender* sender = report_sender_.get();
  const report::AbuseIPDB* client = report_client_.get();
  senders_.report_wake = [sender] { sender->Wake(); };
  senders_.set_report_paused = [sender](bool paused) { sender->SetPaused(paused); };
  senders_.withdraw = [client](const netaddr::Addr& ip, std::stop_token stop) {
    return client->Withdraw(ip, stop);
  };
  senders_.reporting_on = true;
  report_task_ = std::jthread([sender](std::stop_token stop) { sender->Run(stop); });
  log_.Info("reporting offenders", {{"provider", c.agent.reporting.provider},
                                    {"allowance", limit.String()},
                                    {"rules", reporter_->Rules()}});
}

void Agent::LoadFeeds() {
  if (feeds_) feeds_->Load(*cfg_, decider_, clock_.NowUnixNanos());
}

void Agent::OpenAggregates() {
  std::optional<store::Store> view;
  if (auto opened = store::Store::OpenReadOnly(opts_.state_path); !opened) {
    log_.Warn("aggregates disabled — opening a read-only view failed", {{"err", opened.error()}});
  } else {
    view.emplace(std::move(*opened));
    view->DetectOnlyView(detect_only_);
  }
  aggregates_ = std::make_unique<AggregateRunner>(std::move(view), clock_, log_);
}

bool StateFileDamaged(const errors::Error& err) {
  const int code = sqlite::PrimaryCode(err);
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

errors::Status Run(std::stop_token stop, Options options) {
  options.stop = stop;
  auto agent = Agent::Start(std::move(options));
  if (!agent) return std::unexpected(std::move(agent.error()));
  (*agent)->Serve(stop);
  if ((*agent)->lost()) return std::unexpected(*(*agent)->lost());
  return {};
}

}  // namespace korvantile::agent
