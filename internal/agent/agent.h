// Agent is the running agent below the program entry: Start performs the
// start-up in its fixed order and assembles every object that holds
// detection or enforcement state (configuration, parsers, decider,
// evaluator, the main handle of the state file, the enforcer and its table,
// the background restore of bans); Serve then runs the main loop on the
// same task until the stop token is requested, and ends with the stop
// sequence. Run does both.
//
// The main loop waits for the first of a tick (PollInterval; ticks never
// pile up), a request on the request queue (run at once, no pass follows),
// a wake from the inputs (a line appended to a followed file or queued by
// a journal unit: a pass at once, at most one per kWakeGapNanos, the ticks
// kept to their grid; a pass that read lines and left a backlog wakes the
// next itself) or the stop. A pass (RunPass) reads the clock once and runs its steps in
// order: the rescan of path patterns when due, open the batch, read the log
// inputs (attribution logs first, then files, then the journal queues),
// take the outcome of a finished replay or enrolment, tick the evaluator,
// run up to 16 queued requests, take what the restore produced, then the
// commit rule (BatchRule) with the flush and the wakes, the hits save every
// 5 minutes and the housekeeping every 2 seconds (CheckHealth: the commands
// the tool left are answered there, and the health row written). Tests
// drive passes themselves with a fake clock.
//
// Enforcement before bookkeeping: the main view keeps every write until the
// state file takes it (store.h, holding), so a batch whose commit fails (a
// full or read-only disk) loses nothing: its bans are flushed to the kernel
// all the same, each element with its own time-out, the decider keeps them,
// and the kept writes go in with a later batch, tried again every
// kRetryKeptEvery. The log says so ("not stored yet, will retry", then
// "stored"), and names what the bound of the keep dropped or a stop lost.
//
// Start fails only with the texts of its table (agent.cc); every other
// failure is logged and the agent goes on without the part concerned.
//
// Threads: one owner task runs Start, Serve, RunPass and every request; the
// request queue may be fed from any task. Destroying the Agent stops and
// joins its side tasks before it closes the state file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "config/load.h"
#include "config/machine.h"
#include "internal/agent/batch_rule.h"
#include "internal/agent/geo_store.h"
#include "internal/agent/health.h"
#include "internal/agent/hits_file.h"
#include "internal/agent/inputs.h"
#include "internal/agent/load_window.h"
#include "internal/agent/log_output.h"
#include "internal/agent/loop_wake.h"
#include "internal/agent/memory.h"
#include "internal/agent/metrics.h"
#include "internal/agent/pass_trace.h"
#include "internal/agent/reporter.h"
#include "internal/agent/state_lock.h"
#include "internal/agent/text_forms.h"
#include "internal/agent/trigger_handler.h"
#include "internal/attrib/index.h"
#include "internal/clock/clock.h"
#include "internal/control/client.h"
#include "internal/control/records.h"
#include "internal/enforce/enforcement.h"
#include "internal/enforce/enforcer.h"
#include "internal/enforce/touched_set.h"
#include "internal/eval/evaluator.h"
#include "internal/file/appender.h"
#include "internal/log/log.h"
#include "internal/nft/applier.h"
#include "internal/nft/exec.h"
#include "internal/nft/library.h"
#include "internal/nft/netlink.h"
#include "internal/nft/table.h"
#include "internal/parse/engine.h"
#include "internal/queue/queue.h"
#include "internal/replay/replay.h"
#include "internal/sanction/decider.h"
#include "internal/sanction/store_history.h"
#include "internal/store/store.h"
#include "report/abuseipdb.h"

namespace korvantile::report {
class Sender;
}  // namespace korvantile::report

namespace korvantile::agent {

class ControlHandler;
class Feeds;
class HookSender;
class JudgedBefore;
class ReportSource;

// The main loop's tick when none is given.
inline constexpr int64_t kDefaultPollInterval = 200'000'000;
// The period of the rescan of log path patterns when none is given.
inline constexpr int64_t kDefaultRescanEvery = 15'000'000'000;
// How often the housekeeping runs and the hits are saved.
inline constexpr int64_t kHousekeepingEvery = 2'000'000'000;
inline constexpr int64_t kHitsSaveEvery = 300'000'000'000;
// How long writing the state file back waits for each view's connections
// to come back.
inline constexpr std::chrono::milliseconds kDrainWait{5000};
// After a failed commit, the kept writes are tried again this often; the
// log repeats that they wait at most this often.
inline constexpr int64_t kRetryKeptEvery = 5'000'000'000;
inline constexpr int64_t kSayKeptEvery = 60'000'000'000;
// The share of the memory ceiling the main view may keep for the state
// file while it takes no writes; past it, later writes are dropped (their
// bans stay in the kernel until their time-outs) and the log says so.
inline constexpr int64_t kKeptShareOfCeiling = 8;
// The longest the loop holds a batch open while it acts on triggers: a
// longer run of them (a replay's verdicts, a flood) is committed in
// batches of about this length, so that the tool's requests and the other
// views' writes never wait seconds for the state file.
inline constexpr int64_t kMaxBatchHoldNanos = 250'000'000;
// The least time from one pass's start, or one look at the inputs' news,
// to the look that a wake from the inputs asks for: a flood of appends, or
// of writes beside the followed files, makes passes and looks this often
// at most, so that the loop never spins on its inputs' news, and a line
// waits no more than this for its pass.
inline constexpr int64_t kWakeGapNanos = 5'000'000;
// Requests one pass runs at most; the capacity of the request queue.
inline constexpr int kRequestsPerPass = 16;
inline constexpr size_t kRequestQueueSize = 16;

struct Options {
  std::string config_dir;
  std::string state_path;  // required
  // Runs the nftables scripts; null: nftables' library in its helper process.
  nft::Applier* applier = nullptr;
  int64_t poll_interval_nanos = 0;  // 0 or less: kDefaultPollInterval
  int64_t rescan_every_nanos = 0;   // 0 or less: kDefaultRescanEvery
  log::Logger logger;               // without a handler: the process's default logger
  // The log destination whose file part start-up sets; null: fixed.
  Output* output = nullptr;
  std::string version;   // "": "dev"
  std::string hostname;  // "": the machine's host name
  // Where the preset tree is read before the configuration directory.
  std::string preset_dir = std::string(config::kDefaultPresetDir);
  // The clock; null: the system clock.
  const clock::Clock* clock = nullptr;
  // The machine's total memory in bytes; empty: /proc/meminfo.
  std::function<int64_t()> machine_memory;
  // Where the passes are traced for the profiler; null: nowhere.
  PassTrace* trace = nullptr;
  // The machine's own addresses; empty: its interfaces' (OwnAddresses).
  std::function<errors::Result<std::vector<netaddr::Addr>>()> own_addresses;
  // The report service's transport; empty: the system's roots. Tests trust
  // their stand-in's root through it.
  std::optional<http::ClientOptions> report_transport;
  // A stop requested during start-up: ends the hits restore and the replay
  // of the logs' past at once (Run passes its own).
  std::stop_token stop;
};

// What the trigger handler and the loop read of the report sender and the
// hook sender, filled in by start-up once they run; the handler holds it by
// reference, so it always sees the values start-up settled on.
struct Senders {
  bool reporting_on = false;
  std::function<void()> report_wake = [] {};
  std::function<void()> hook_wake = [] {};
  // Pauses (true) or resumes the report sender; a no-op while none runs.
  // The sender reads the flag on its own task, so this may be called from
  // the loop at any time.
  std::function<void(bool)> set_report_paused = [](bool) {};
  // Asks the report provider to withdraw this machine's reports on an
  // address; empty unless the report sender runs and its provider offers
  // withdrawal. Called off the loop (it waits on the network).
  std::function<errors::Result<report::Withdrawal>(const netaddr::Addr&, std::stop_token)> withdraw;
};

class Agent {
 public:
  using Request = std::function<void()>;

  static errors::Result<std::unique_ptr<Agent>> Start(Options options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The main loop until stop is requested, then the stop sequence; or until
  // another agent took the state file (lost()), then without it.
  void Serve(std::stop_token stop);
  // Why the agent stopped on its own: another agent took its state file.
  const std::optional<errors::Error>& lost() const { return lost_; }
  // One pass at the clock's time.
  void RunPass();
  // The stop sequence: commit, flush, housekeeping, hits save, last line.
  void StopSequence();

  // Function values run on the loop's task, within the open batch.
  queue::Queue<Request>& requests() { return run_; }
  // The link's wake queue (one slot; a signal finding it full is dropped).
  queue::Queue<char>& link_wake() { return link_wake_; }
  // The controller link's handler (control_handler.h), built at start-up on
  // every machine; the link itself runs only on an enrolled one.
  ControlHandler& control() { return *control_; }

  // Acts on each trigger in order at the pass's time (trigger_handler.cc):
  // records, bans, extends or widens, stores the evidence, logs one line
  // per outcome. Runs on the loop's task, within the open batch.
  void HandleTriggers(std::vector<eval::Trigger> triggers, int64_t now);
  // One trigger as HandleTriggers acts on it; what became of it.
  Handled HandleTrigger(eval::Trigger t, int64_t now);

  // The live path or a request banned, extended, widened or lifted the
  // value: the restore leaves it alone.
  void MarkTouched(const netaddr::Prefix& value);
  // Commits the open batch at once, for a request that answers for its
  // writes, and logs what a failure leaves kept (see the header comment);
  // the last commit of a stop leaves the failure to its caller, as nothing
  // is retried after it.
  errors::Status CommitBatch(int64_t now, bool last = false);

  // The configuration swap (config_swap.cc), on the loop's task. SwapConfig
  // builds every holder anew from next and replaces them at once; on a
  // failure nothing changes. ReloadUnderState loads the configuration again
  // under the controller's machine state and swaps it in, logging its own
  // failures. RememberSettings keeps the controller's last decisions in
  // machine.yaml and the controller row.
  errors::Status SwapConfig(std::shared_ptr<const config::Config> next);
  void ReloadUnderState(const std::string& state);
  void RememberSettings(const control::Settings& settings);
  // How the configuration is loaded here: the preset directory, and
  // machine.yaml as where a machine state comes from. Any task may ask.
  config::LoadOptions load_options() const;
  // The machine state the controller last decided, as start-up took it from
  // machine.yaml or the store; "" when none.
  const std::string& machine_state() const { return machine_state_; }

  // Applies the published lists of the received bundle on the list task,
  // with the configuration and decider of now; nothing in detect-only.
  void LoadFeeds();

  // What the loop's owner and the tests read.
  const config::Config& config() const { return *cfg_; }
  store::Store& store() { return *store_; }
  sanction::Decider& decider() { return *decider_; }
  eval::Evaluator& evaluator() { return *evaluator_; }
  enforce::Enforcer& enforcer() { return *enforcer_; }
  enforce::TouchedSet& touched() { return enforcement_->touched(); }
  Senders& senders() { return senders_; }
  const Metrics& metrics() const { return metrics_; }
  Metrics& metrics() { return metrics_; }
  const Options& options() const { return opts_; }
  const clock::Clock& clock() const { return clock_; }
  const log::Logger& logger() const { return log_; }
  std::shared_ptr<const config::Config> shared_config() const { return cfg_; }
  GeoStore& geo() { return *geo_; }
  const Inputs& inputs() const { return *inputs_; }
  const attrib::Index& attribution() const { return attribution_; }
  int64_t batch_size() const { return batch_.size(); }
  bool restore_done() const { return enforcement_ && enforcement_->RestoreDone(); }
  bool detect_only() const { return detect_only_; }
  const BudgetEstimator& budget() const { return *budget_; }
  const Reporter* reporter() const { return reporter_.get(); }
  // The published lists; null in detect-only.
  Feeds* feeds() { return feeds_.get(); }

 private:
  explicit Agent(Options options);

  // What one configuration builds, and a swap replaces whole: the parsers,
  // the decider, the evaluator, the report composer and the alert table,
  // with the texts of the rules the evaluator leaves out.
  struct Holders {
    std::shared_ptr<const config::Config> cfg;
    std::optional<parse::Engine> engine;
    std::shared_ptr<sanction::Decider> decider;
    std::unique_ptr<eval::Evaluator> evaluator;
    std::shared_ptr<const Reporter> reporter;
    std::unordered_map<std::string, std::string> alerts;
    std::vector<std::string> inactive;
  };

  // Start-up, in steps (agent.cc).
  errors::Status Prepare();
  // Makes the state file's directory and takes the lock beside the state
  // file, before anything reads or writes the state or the kernel table.
  errors::Status LockState();
  // The configuration: the local files alone, and on an enrolled machine
  // then with the received bundle under the machine state (enrolled_load.cc).
  errors::Status LoadConfig();
  errors::Result<config::Config> LoadEnrolledConfig();
  void HandOverAgentKeys();
  void ReadMachineState();
  void LogMachineState();
  errors::Status OpenState(int64_t now);
  // Housekeeping step, first: the lock file gone from its path (rm -rf of
  // the state directory, or the directory renamed) is written back and
  // taken again; when another agent holds it by now, this one has lost its
  // state file: it says so, leaves the other's files alone, and the loop
  // ends without touching the kernel (agent.cc).
  void CheckLock();
  // Housekeeping step: the state file removed from its path while open (rm,
  // or its directory renamed) is written back there from the open
  // connection, and every view goes on with it. A file another hand put at
  // the path is left as it was put: said once, naming both, and the agent's
  // own write-ahead log and shared memory are taken away from beside it
  // (to its own file's new name, or removed) (agent.cc).
  void CheckStateFile(int64_t now);
  errors::Status WriteStateBack(int64_t now);
  // Where the agent's file is now ("" without a name), once its side files
  // are off the path.
  std::string TakeSideFilesAway();
  // The views of the state file besides the main handle.
  std::vector<store::Store*> SideViews();
  // No connection of the agent deletes the side files at the path from now.
  void LeaveThePathAlone();
  // Remembers which -wal and -shm at the path are the agent's file's.
  void NoteSideFiles();
  errors::Status BuildEngine(int64_t now);
  // The one builder of the holders, for start-up and the swap alike; it
  // touches nothing of the agent's but reads the geo store, the state
  // file's history, the own addresses and the evidence budget.
  errors::Result<Holders> Build(std::shared_ptr<const config::Config> cfg);
  // Logs what the holders leave inactive on this machine.
  void LogInactive(const Holders& h);
  // Replaces the holders by h's; the old ones go when it returns.
  void Install(Holders h);
  errors::Status PrepareDataPlane(int64_t now);
  void LogLoaded();
  void StartSideParts(int64_t now);
  // Builds the controller handler and, when enrolled, starts the link.
  void StartControl();
  // The end of the loop: the requests already queued run, later ones and
  // the waits of the link's requests fail at once, and the link is asked
  // to stop.
  void StopControl();
  void StartReporting();
  void OpenAggregates();

  // The pass steps (main_loop.cc).
  void OpenBatch(int64_t now);
  // Between triggers: a batch open for kMaxBatchHoldNanos is committed,
  // its enforcement flushed, and the next one opened.
  void RollBatch(int64_t now);
  // Flushes the enforcer into nftables, leaving a flood's last piece
  // applying (Enforcement::FlushAhead: a failure counted and said, what nft
  // did not take waiting in the enforcer for its retry).
  void FlushEnforcer();
  void ReadInputs(int64_t now);
  void TickEvaluator(int64_t now);
  void RunRequests();
  // Pass step, first: a step of the wall clock moves the loop's times with
  // it, and the enforcement puts every ban to the new time
  // (Enforcement::ClockStep).
  void CheckClockStep(int64_t now);
  void CommitRule(int64_t now);
  // The log lines of the keep: a failed commit's, the writes stored after
  // one, and the writes the keep's bound dropped (SayLost: whether any).
  void SayNotStored(int64_t now, const errors::Error& err);
  void SayStored(int64_t now, store::Store::Kept stored);
  // Whether anything was lost.
  bool SayLost();
  void Housekeeping(int64_t now);
  // Counts and says, at housekeeping, the state file's checkpoints that
  // failed since the last look (the first one's error, once).
  void SayCheckpoints();
  // The housekeeping step (health.cc): elapsed and lines since the last one.
  void CheckHealth(int64_t now, int64_t elapsed, int64_t lines);
  // The record, kept from one step to the next (health_).
  const store::Health& HealthRecord(int64_t now, int64_t backlog, double lines_per_sec,
                                    const HeapAndTasks& heap);
  // The published lists' figures, their counters read and reset.
  void ReadFeedStats();

  // The trigger handler's steps, one per decided action (trigger_handler.cc).
  // The decision on one trigger, carried out.
  // The batch is what the triggers of one pass did for the bans they met.
  // Act, Record and Enforce may take t's evidence away (see
  // SaveFreshEvidenceOf): the caller reads no evidence of t after them.
  Handled Act(eval::Trigger& t, int64_t now, TriggerBatch& batch);
  void Record(eval::Trigger& t, sanction::Decision& d, int64_t now, TriggerBatch& batch);
  Handled Enforce(eval::Trigger& t, sanction::Decision& d, int64_t now, TriggerBatch& batch);
  void RecordExpired(const eval::Trigger& t, const sanction::Decision& d);
  Handled Absorb(const eval::Trigger& t, sanction::Decision& d, int64_t now, TriggerBatch& batch);
  Handled Expand(const eval::Trigger& t, sanction::Decision& d, int64_t now, TriggerBatch& batch);
  // Reopens the report of a ban whose offender keeps attacking, once the
  // renewal span has passed since its last outcome.
  void RenewReport(const eval::Trigger& t, const store::Sanction& s, int64_t now);
  // Stores t's lines with sanction id, unless the batch stored them all
  // already; gives how many were new.
  int SaveEvidenceOf(int64_t id, const eval::Trigger& t, TriggerBatch& batch);
  // The same for the sanction just added, whose lines the store may make
  // and write off the loop, t's evidence moved there (not copied, a flood's
  // ban at a time); failures are logged.
  void SaveFreshEvidenceOf(int64_t id, eval::Trigger& t, TriggerBatch& batch);

  // Command answering (commands.cc): every pending row of the command
  // table, in id order; a replay and an enrolment run on tasks of their own
  // and their rows are answered by the pass that takes their outcome.
  void AnswerCommands(int64_t now);
  // The row's answer; nullopt when it is answered later or not now.
  std::optional<std::string> AnswerCommand(const store::Command& command, int64_t now);
  std::optional<std::string> AskReplay(const store::Command& command);
  std::optional<std::string> AskEnrol(const store::Command& command);
  // Writes the answer and logs it as an action record; an enrolment's row
  // loses its join token in the same statement.
  void Answer(int64_t id, std::string_view verb, std::string_view argument,
              const std::string& answer);
  // Pass step: the outcome of a finished replay or enrolment, if one waits.
  void TakeOutcomes(int64_t now);
  // A replay that read to its end: its verdicts in force that no earlier
  // judgment decided (see JudgedBefore; lifts asked after the replay count
  // too) decided, its row answered with the counts (or the failure).
  void FinishReplay(int64_t id, errors::Result<replay::Report>& report, int64_t now);
  // Logs, once, the offenders whose history judged could not read.
  void SayUnjudged(const JudgedBefore& judged);
  // The end of the loop: a replay under way is stopped and waited for, and
  // its row left pending with a note, or answered when it had finished.
  void StopReplay();
  // Start-up: judges the logs' past when replay_on_start asks for it; the
  // report, when it read, tells the inputs where to resume.
  std::optional<replay::Report> ReplayOnStart(int64_t now);

  // Reads every attribution log into the index at once, past the idle
  // back-off; the evidence of a trigger calls it when a lookup misses.
  void PollAttributionNow();

  Options opts_;
  // Declared first, so that it is released last, after the state file is
  // closed and every side task is joined.
  StateLock lock_;
  const clock::Clock& clock_;
  log::Logger log_;
  OncePerHour once_;
  std::shared_ptr<const config::Config> cfg_;
  bool detect_only_ = false;
  std::string machine_state_;
  // The controller's last settings written to machine.yaml by
  // RememberSettings; none since this start.
  std::optional<config::Machine> remembered_;
  std::string hits_path_;
  // The hits restore at start was stopped: hits.snapshot is not saved over.
  bool hits_kept_ = false;
  // The save every kHitsSaveEvery, a slice per pass; made with hits_path_.
  std::unique_ptr<HitsSaver> hits_saver_;

  Ceiling ceiling_;
  int64_t machine_memory_ = 0;
  std::optional<BudgetEstimator> budget_;

  std::optional<store::Store> store_;
  // The file the main handle opened, to notice it leaving its path; the
  // last failure to write it back that was logged.
  file::Identity state_identity_;
  std::string state_said_;
  // The checkpoints that failed, as last said.
  int64_t checkpoint_failures_ = 0;
  // The -wal and -shm its file had at the path, as last seen there.
  std::array<file::Identity, 2> side_identity_{};
  // The last failure to take the lock again that was logged; set once
  // another agent holds it.
  std::string lock_said_;
  std::optional<errors::Error> lost_;
  std::optional<sanction::StoreHistory> history_;
  std::optional<parse::Engine> engine_;
  // Shared with a run of the published lists, which may outlive a swap.
  std::shared_ptr<sanction::Decider> decider_;
  std::unique_ptr<GeoStore> geo_;
  std::unique_ptr<eval::Evaluator> evaluator_;
  std::vector<netaddr::Addr> own_addresses_;
  // Rule name -> notify level, and the report composer (null: none); both
  // built from the configuration.
  std::unordered_map<std::string, std::string> alerts_;
  std::shared_ptr<const Reporter> reporter_;
  // Which client port made which web request, filled from the attribution
  // logs and read when evidence is stored (100000 keys, five minutes).
  attrib::Index attribution_;

  std::unique_ptr<nft::Library> library_;  // when the options name no applier
  // journalctl, found once at start: the units' readers and the replays
  // run it.
  const std::shared_ptr<const journal::Journalctl> journalctl_ =
      std::make_shared<const journal::Journalctl>();
  nft::Applier* applier_;
  // What the kernel watch reads the table through.
  nft::Netlink netlink_;
  // What the enforcement asks of the agent: the decider's part of a
  // restore, the published lists a rebuild carries and puts back, the
  // count of errors (main_loop.cc).
  class EnforcementHost : public enforce::EnforcementHost {
   public:
    explicit EnforcementHost(Agent& agent) : agent_(agent) {}
    void Restored(const store::Sanction& s) override;
    void Completed() override;
    std::optional<store::Sanction> ActiveFor(const std::string& value, int64_t now) override;
    errors::Status Rebuild(const enforce::RebuildFn& rebuild) override;
    void TableRemade() override;
    void CountError() override;

   private:
    Agent& agent_;
    // The last rebuild carried the published lists the list manager held.
    bool lists_carried_ = false;
  };
  EnforcementHost enforcement_host_{*this};
  // The data plane: the table, the enforcer, the restore, the kernel's
  // watch and repair, the re-assertion after a clock step; made with the
  // data plane, after the state file it reads, so it ends first.
  std::optional<enforce::Enforcement> enforcement_;
  // The enforcement's enforcer, which the live path writes through.
  enforce::Enforcer* enforcer_ = nullptr;

  // The published lists and their task, on a machine that enforces;
  // stopped first when the agent goes (its carve reads the geo store).
  std::unique_ptr<Feeds> feeds_;

  // The hook sender and its task, on a machine that enforces and names
  // hooks; stopped and joined first when the agent goes.
  std::unique_ptr<HookSender> hooks_;
  std::jthread hook_task_;

  // The report sender on a machine that enforces and names a provider: its
  // own read-write view of the state file, the source over that view, the
  // service's client (also the controller's lifts withdraw through it) and
  // the sender's task, stopped and joined first when the agent goes.
  std::optional<store::Store> report_view_;
  std::unique_ptr<ReportSource> report_source_;
  std::unique_ptr<report::AbuseIPDB> report_client_;
  std::unique_ptr<report::Sender> report_sender_;
  std::jthread report_task_;

  // The housekeeping's state (health.cc).
  int64_t started_ = 0;  // when Start ran, Unix nanoseconds
  HealthWarnings warnings_;
  store::Health health_;  // the last record
  LoadWindow lines_load_, hits_load_, bans_load_;
  nft::Blocked blocked_;                     // the kernel's drop tally as last read
  std::vector<store::FeedStat> feed_stats_;  // the published lists as last read
  std::unique_ptr<AggregateRunner> aggregates_;

  // The replay and enrolment asked through the command table: the row
  // under way (0: none) and the queue its task hands its outcome over on.
  struct ReplayOutcome {
    int64_t id = 0;
    errors::Result<replay::Report> report;
  };
  struct EnrolOutcome {
    int64_t id = 0;
    errors::Result<control::Enrolled> enrolled;
  };
  int64_t replay_id_ = 0;
  queue::Queue<ReplayOutcome> replay_done_{1};
  std::jthread replay_task_;
  int64_t enrol_id_ = 0;
  queue::Queue<EnrolOutcome> enrol_done_{1};
  std::jthread enrol_task_;

  Metrics metrics_;
  Senders senders_;
  // The followed files and journal units; after the index and the counters
  // it fills, so its reader tasks are joined before they go.
  std::unique_ptr<Inputs> inputs_;
  BatchRule batch_;
  queue::Queue<Request> run_{kRequestQueueSize};
  // Raised by the inputs' tasks, which end with inputs_, before run_ goes.
  LoopWake wake_{run_};
  queue::Queue<char> link_wake_{1};
  // The controller handler, then the link's own view of the state file and
  // its task; the task is stopped and joined first when the agent goes.
  std::unique_ptr<ControlHandler> control_;
  std::optional<store::Store> link_view_;
  std::jthread link_task_;
  // While writes are kept after a failed commit: since when, when the
  // next batch may try them again, and when the log last said so.
  // When the loop's batch was opened, monotonic nanoseconds; 0: none.
  int64_t batch_opened_ = 0;
  int64_t kept_since_ = 0;
  int64_t retry_kept_at_ = 0;
  int64_t said_kept_at_ = 0;

  // Loop times, wall clock nanoseconds.
  int64_t last_commit_ = 0;
  int64_t last_hits_save_ = 0;
  int64_t last_housekeeping_ = 0;
  int64_t last_rescan_ = 0;
  int64_t lines_at_housekeeping_ = 0;
  int64_t bans_at_commit_ = 0;
  int64_t hits_at_commit_ = 0;
};

// Start, then Serve until stop is requested.
errors::Status Run(std::stop_token stop, Options options);

// Whether err (or one of its causes) says the state file is damaged: not a
// database, or a corrupt one. Start then fails with an error that names
// the file and what to do; starting again cannot help.
bool StateFileDamaged(const errors::Error& err);

}  // namespace korvantile::agent
