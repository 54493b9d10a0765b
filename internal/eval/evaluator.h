// Evaluator counts recognised lines in rules: points within a time window
// per offender key, one internal rule per threshold of a configured rule.
// When an offender's points within one window reach what it needs, the
// lines of that window are consumed and come out as a Trigger. A rule with
// negative weights (lines that take points back) triggers at once too when
// every line of the window arrived in order (not older than what the
// offender's group had seen, but for a second of slack): a line that takes
// points back and arrives after the trigger takes back nothing. A window
// that holds a line that came out of order becomes a pending verdict
// instead, decided once the lateness has passed by stream time (a newer
// line of the offender), by wall clock (Tick) or at once (Flush), with the
// lines that took points back in the meantime.
//
// Windows are closed at both ends ([T - W, T]); a line older than its
// group's newest line minus the horizon (window plus lateness, shortened
// under memory pressure) is dropped as late. Memory is bounded by counts:
// lines per group (MaxEvents; the oldest goes), groups per rule (MaxGroups;
// the stalest sixteenth goes), lines in all (MaxEventsTotal; the retention
// of every rule shrinks, then the largest groups shed lines). When the
// budget is exceeded, it is brought back below a sixteenth under the budget,
// so a sustained flood pays the walk over all groups once per many lines,
// not on every line. Groups whose newest line time (or the wall clock, once
// no line has come for the lateness) has left behind by their window and the lateness are
// swept every 30 s of that time, a bounded slice of the tables per Tick, so
// that no single pass pays for walking or freeing a million of them; a
// table is walked only when its oldest group may be old enough, and within
// it only the buckets whose level (a byte each, see SweepLevels) says they
// may hold one, so offenders whose windows are not over cost a sweep a
// byte each, not a look at their groups.
//
// Errors: New refuses rules it cannot evaluate (see Unsupported); nothing
// else fails. One owner calls every operation; nothing is locked.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/entities.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/eval/event.h"
#include "internal/eval/filters.h"
#include "internal/eval/group.h"
#include "internal/eval/offender_key.h"
#include "internal/eval/trigger.h"
#include "internal/netaddr/prefix.h"

namespace korvantile::eval {

inline constexpr int64_t kDefaultLateness = 30'000'000'000;
inline constexpr int64_t kDefaultMaxGroups = 100000;
inline constexpr int64_t kDefaultMaxEvents = 10000;
inline constexpr int64_t kDefaultMaxEventsTotal = 200000;
// Most departures remembered between two reads of them.
inline constexpr size_t kMaxDepartures = 20000;

struct Origin {
  std::string country;  // upper-case two-letter code, empty when unknown
  uint32_t asn = 0;
};

struct Options {
  int64_t lateness_nanos = 0;    // 0 or less: kDefaultLateness
  int64_t max_groups = 0;        // per internal rule; 0 or less: kDefaultMaxGroups
  int64_t max_events = 0;        // per group; 0 or less: kDefaultMaxEvents
  int64_t max_events_total = 0;  // 0 or less: kDefaultMaxEventsTotal
  // The points an offender needs instead of the rule's points.
  std::function<int64_t(std::string_view rule, std::string_view key, int64_t points)> count_scale;
  std::function<Origin(const netaddr::Addr&)> origin;
  const clock::Clock* clock = nullptr;  // wall clock of pending verdicts; null: the system clock
};

struct RuleStats {
  int64_t hits = 0;
  int64_t triggers = 0;
  int64_t late_drops = 0;
  int64_t no_key = 0;
  int64_t group_evictions = 0;
  int64_t event_evictions = 0;
  int64_t group_sweeps = 0;
  int64_t expired = 0;
  int64_t evicted = 0;
  int64_t shed = 0;
  int64_t cpu_nanos = 0;
};

struct Departure {
  std::string rule;
  std::string key;
  std::string reason;  // "convicted", "cleared" or "lifted"
  int64_t unix_nanos = 0;
};

// An offender key of the flow counts; the empty key collects overflow.
struct FlowKey {
  std::string key;
  bool test = false;  // the rule does not enforce (detect-only)

  friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
};
using FlowTable = std::map<FlowKey, int64_t>;
// Most offender keys in the flow table; lines of others count as overflow.
inline constexpr size_t kMaxFlowKeys = 2000;

struct WatchedLine {
  int64_t unix_nanos = 0;
  std::string raw;  // at most kMaxWatchedRaw bytes
  std::map<std::string, std::string> fields;
};
struct Progress {
  std::string threshold;
  int64_t count = 0;
  int64_t need = 0;
};
// One offender approaching a threshold. A record with `same` set only says
// that nothing changed since it was last delivered (rule and key alone).
struct Watched {
  std::string rule;
  std::string threshold;
  std::string key;
  int64_t count = 0;
  int64_t need = 0;
  int64_t first = 0;
  int64_t last = 0;
  std::vector<WatchedLine> lines;  // up to kWatchedLines, oldest first
  std::vector<Progress> progress;  // one per threshold of the rule
  std::string exempt;              // left empty; the caller fills it in
  bool same = false;
};
inline constexpr size_t kWatchedLines = 5;
inline constexpr size_t kMaxWatchedRaw = 512;

struct WatchHooks {
  std::function<bool(std::string_view key)> exempted;
  // Lines of the pair at or before this time were already delivered; 0: none.
  std::function<int64_t(std::string_view rule, std::string_view key)> since;
  std::function<bool(std::string_view key)> banned;
  std::function<bool(std::string_view rule, std::string_view key, int64_t count, int64_t need,
                     int64_t first, int64_t last)>
      same;
};

// The rules that can be evaluated, and one message per rule left out.
struct Partitioned {
  std::vector<std::shared_ptr<config::Rule>> rules;
  std::vector<std::string> messages;
};

// Why a rule cannot be evaluated; empty when it can.
std::string Unsupported(const config::Rule& rule, bool have_geo);
Partitioned Partition(const std::vector<std::shared_ptr<config::Rule>>& rules, bool have_geo);

// Derives the fields of a stored line again (the parser engine's FieldsOf).
using FieldsFn =
    std::function<std::optional<parse::Fields>(std::string_view parser, std::string_view raw)>;
// Takes the bytes of an encoded snapshot.
using ByteWriter = std::function<errors::Status(std::string_view)>;
// Fills up to cap bytes of an encoded snapshot at into; gives how many, 0 at
// the end.
using ByteReader = std::function<errors::Result<size_t>(char* into, size_t cap)>;
// Whether a restore under way is to stop (checked between groups).
using StopFn = std::function<bool()>;

class Evaluator;

// A snapshot of an evaluator's groups copied on the owner's task a slice at
// a time (Evaluator::CopyStep), so that a million tracked offenders never
// hold the owner for the whole walk, and encoded by WriteTo on any thread,
// which touches only the copy. The copy holds references to the lines it
// took, so their text stays while it is written: make and destroy it on the
// owner's task (the references are plain integers), and destroy it before
// the evaluator it was taken from. Groups changed while the copy is taken
// are saved as they were when their slice was copied; a group made in a
// slice already copied waits for the next snapshot.
class SnapshotCopy {
 public:
  ~SnapshotCopy();
  SnapshotCopy(const SnapshotCopy&) = delete;
  SnapshotCopy& operator=(const SnapshotCopy&) = delete;

  // Whether every group was copied.
  bool Whole() const { return whole_; }
  // Writes the encoded snapshot (the format of Evaluator::SnapshotTo).
  errors::Status WriteTo(const ByteWriter& write) const;

 private:
  friend class Evaluator;
  SnapshotCopy() = default;

  struct Saved {
    std::string key;
    int64_t max_t = 0;
    int64_t need = 0;
    size_t first = 0;  // its entries: [first, first + size) of entries_
    size_t size = 0;
  };
  struct SavedRule {
    std::string id;
    std::vector<Saved> groups;
  };

  int64_t saved_at_ = 0;
  int64_t max_seen_ = 0;
  std::vector<std::string> parsers_;                              // by index
  std::unordered_map<const std::string*, uint32_t> parser_index_;  // the evaluator's names
  std::vector<SavedRule> rules_;  // one per internal rule, in order
  std::vector<Entry> entries_;    // each line referenced
  std::vector<uint32_t> entry_parser_;  // parser index of each entry (of a line with text)
  // Where the copy stands: the next rule and bucket, and that table's
  // layout when its walk began (a rebuild restarts the walk).
  size_t rule_ = 0;
  size_t bucket_ = 0;
  uint64_t layout_ = 0;
  bool whole_ = false;
};

class Replayer;

// The events of a replay as ReplayFrom pulls them: how many there are in
// all and of each parser (which size the bounds), and the next of them.
struct ReplayEvents {
  int64_t count = 0;
  std::map<std::string, int64_t, std::less<>> per_parser;
  // The next event in order of time, sequence number and parser name, or
  // null after the last; valid until the next call.
  std::function<const Event*()> next;
};

class Evaluator {
 public:
  static errors::Result<std::unique_ptr<Evaluator>> New(
      const std::vector<std::shared_ptr<config::Rule>>& rules, Options options);
  // Evaluates the events in order of time, sequence number and parser name,
  // then decides every pending verdict. Groups that line time has left
  // behind are swept on the way, so memory follows the offenders still
  // within their windows. A stop ends it between two events, with the
  // triggers so far and no pending verdict decided.
  //
  // Bounds the options leave at zero are sized from the events: lines in
  // all, what the events fill when every rule that reads a parser holds
  // each of its lines; groups per rule, one per event. Nothing is then
  // trimmed, shed or evicted: the caller's count of events bounds the
  // memory. With dropped given, it gets the lines that the bounds dropped
  // (Dropped), so that a replay under a smaller budget can say so.
  static errors::Result<std::vector<Trigger>> Replay(
      const std::vector<std::shared_ptr<config::Rule>>& rules, Options options,
      std::vector<Event> events, std::stop_token stop = {}, int64_t* dropped = nullptr);
  // The same, handing each trigger to sink as it is made instead of
  // gathering them, so that a caller that keeps few of them holds few; each
  // event leaves the deque as it is taken, so the events still to come are
  // all it holds of them.
  static errors::Status ReplayTo(const std::vector<std::shared_ptr<config::Rule>>& rules,
                                 Options options, std::deque<Event> events,
                                 const std::function<void(Trigger&&)>& sink,
                                 std::stop_token stop = {}, int64_t* dropped = nullptr);
  // The same, pulling the events one at a time from a caller that holds
  // them in order already, in a form of its own (a replay's packed hits).
  static errors::Status ReplayFrom(const std::vector<std::shared_ptr<config::Rule>>& rules,
                                   Options options, const ReplayEvents& events,
                                   const std::function<void(Trigger&&)>& sink,
                                   std::stop_token stop = {}, int64_t* dropped = nullptr);

  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  std::vector<Trigger> Process(const Event& ev);
  std::vector<Trigger> Tick(int64_t now_nanos);
  std::vector<Trigger> Flush();
  // Drops the offender everywhere; gives the number of lines dropped.
  int64_t Forget(std::string_view key, int64_t at_nanos);
  std::vector<Departure> Departures();
  size_t PendingCount() const { return pendings_.size(); }

  void SetMaxEventsTotal(int64_t n);
  int64_t Events() const { return events_; }
  // Moves whenever the groups or their lines change, but for the sweep of
  // groups whose windows are over (which a restore leaves out as well): a
  // save of the hits that finds it where the last one did has nothing new
  // to write.
  uint64_t Version() const { return version_; }
  int64_t Groups() const;
  double Retention() const { return retention_; }
  int64_t Evicted() const;
  int64_t Expired() const;
  int64_t Shed() const;
  // Lines dropped to stay within the bounds: Expired, Shed and Evicted.
  int64_t Dropped() const { return Expired() + Shed() + Evicted(); }
  bool Positive(std::string_view parser) const;
  // The counters of each configured rule, its internal rules summed, by name.
  std::map<std::string, RuleStats> Stats() const;
  // The same one rule at a time in name order, without a map of them all
  // (the health record reads them every 2 seconds, of 100,000 rules maybe).
  void EachStats(const std::function<void(const std::string&, const RuleStats&)>& each) const;

  // Offenders approaching a threshold, newest first, at most `limit` (below
  // 1: all). The list lives until the next call.
  const std::vector<Watched>& WatchSinceFor(int64_t now_nanos, int64_t limit,
                                            const WatchHooks& hooks);
  // The flow counts since the last call; starts a new table.
  FlowTable Flow();
  // Adds back counts whose delivery failed.
  void Unflow(const FlowTable& counts);
  // Lines remembered from before `since` (or before this evaluator was
  // built, when that is earlier), by minute (Unix seconds of its start).
  std::map<int64_t, FlowTable> FlowBackfill(int64_t since_nanos) const;

  // The snapshot holds each line once however many internal rules hold it,
  // with its parser by index and its times as differences; the captures
  // are not saved (the evaluator keeps lines as text and derives them again
  // with the parser's expression when they are read).
  errors::Status SnapshotTo(const ByteWriter& write) const;
  errors::Result<std::string> Snapshot() const;
  // The same snapshot taken in steps: BeginSnapshot notes the time and the
  // newest line time, CopyStep copies the groups of `buckets` more buckets
  // of the rules' tables (all when 0) and gives true once the copy is
  // whole; then WriteTo of the copy encodes it.
  std::unique_ptr<SnapshotCopy> BeginSnapshot() const;
  bool CopyStep(SnapshotCopy& copy, size_t buckets) const;
  // Takes remembered lines back, from a snapshot of this format or of the
  // first one (a named record tree); gives the number restored. The bytes
  // are read as a stream: what is held is the groups built plus one handle
  // per saved line, each line one record of its own text shared by the
  // entries that refer to it. Meant for a new evaluator: on a fault or a stop
  // (kCanceled) every group is dropped again. The counting scale of a
  // restored group is asked at the offender's next line, not here, so a
  // restore makes no lookups.
  errors::Result<int64_t> Restore(const ByteReader& read, int64_t now_nanos,
                                  const FieldsFn& fields, const StopFn& stopped = {});
  errors::Result<int64_t> Restore(std::string_view bytes, int64_t now_nanos,
                                  const FieldsFn& fields);

 private:
  struct Rule;
  struct Match {
    Rule* r;
    int64_t weight;
    std::string weight_field;
  };
  struct PendingKey {
    const Rule* r;
    netaddr::Prefix key;
    friend bool operator==(const PendingKey&, const PendingKey&) = default;
  };
  struct PendingKeyHash {
    size_t operator()(const PendingKey& k) const noexcept;
  };
  struct Pending {
    Rule* r;
    netaddr::Prefix key;
    int64_t end;
    int64_t detected_at;
  };

  explicit Evaluator(Options options);
  errors::Status AddRule(const config::Rule& rule);
  // Process, adding the triggers to *out.
  void ProcessTo(const Event& ev, std::vector<Trigger>* out);

  // Files the event in r under its key (none: the line names no offender);
  // *line is the event's shared record, made here at its first positive
  // count when still null.
  std::optional<Trigger> Ingest(Rule& r, const Event& ev,
                                const std::optional<netaddr::Prefix>& key, int64_t weight,
                                Line** line);
  // The event's record: derived from the parser's model where its
  // captures can be derived again, else with light fields of its own; bare
  // for a line of negative weight.
  Line* MakeLine(const Event& ev, bool positive);
  // The same bytes as v (a capture of ev's fields) in what line holds.
  static std::string_view HeldValue(const Event& ev, const Line& line, std::string_view v);
  std::optional<Trigger> MatureOnStream(Rule& r, const netaddr::Prefix& key, int64_t t);
  std::optional<Trigger> Verdict(Rule& r, const netaddr::Prefix& key, int64_t end);
  // The trigger of the lines taken; the line of `current` (the event being
  // filed, when one is) keeps that event's fields, captures and all, so the
  // handler reads them without running the expression again.
  Trigger MakeTrigger(Rule& r, const netaddr::Prefix& key, const Taken& lines, int64_t need,
                      const Event* current = nullptr, const Line* current_line = nullptr);
  std::vector<Trigger> Finalise(const std::function<bool(const Pending&)>& accept);
  void AfterTrigger(Rule& r, const Trigger& t, const netaddr::Prefix& key);
  void SettleSiblings(const Rule& r, const netaddr::Prefix& key);
  void RecordDeparture(const std::string& rule, std::string key, std::string_view reason,
                       int64_t at);
  // Starts a sweep when line time (or, once it stalled, the wall clock)
  // moved on kSweepEvery since the last, and walks the next slice of it:
  // of the tables whose oldest group may be older than their cut.
  void Sweep(int64_t now);
  // Groups of r whose newest line is older than this are swept at ref: its
  // window and the lateness before it.
  int64_t SweepCut(const Rule& r, int64_t ref) const;
  // Drops r's groups whose newest line is older than its cut, unless a
  // verdict of theirs is pending: those of the buckets from `from` on that
  // its levels say may hold one, while *left lasts (all of them: SweepRule,
  // which sets r's oldest), each bucket and group looked at taking one of
  // *left. Gives the bucket after the last one walked, and lowers *oldest
  // to the newest line of each group kept (a bucket passed by, its level).
  size_t SweepBuckets(Rule& r, int64_t ref, size_t from, size_t* left, int64_t* oldest);
  void SweepRule(Rule& r, int64_t ref);
  bool HasPending(const Rule& r, const netaddr::Prefix& key) const;
  void DropPending(const Rule& r, const netaddr::Prefix& key);
  void RemoveGroup(Rule& r, const netaddr::Prefix& key);
  int64_t Horizon(const Rule& r) const;
  int64_t WeightOf(const Match& m, const Event& ev) const;
  // The restore's parts: the first format's reader, and the filing of one
  // restored group (false when r's budget is reached).
  errors::Result<int64_t> RestoreFirstFormat(std::string_view bytes, int64_t now_nanos,
                                             const FieldsFn& fields);
  bool PutRestored(Rule& r, const netaddr::Prefix& key, Group g, int64_t* restored);
  // The record of a restored line: derived from its parser's model, else
  // with the fields that `fields` derives, else unparsed.
  Line* RestoredLine(const std::string* parser, int64_t t, uint64_t seq, std::string_view raw,
                     const std::string& target, const FieldsFn& fields);
  // The need of a restored group whose scale is asked now: the counting
  // scale's, else saved.
  int64_t ScaledNeed(const Rule& r, const netaddr::Prefix& key, int64_t saved) const;
  void DropAllGroups();

  void CountFlow(const std::string& key, bool test);

  void Fit();
  int64_t Trim();
  // Drops g's lines older than r's horizon; those that only a retention
  // below 1 puts past it count in r's Expired. Gives the number dropped.
  int64_t DropAged(Rule& r, Group& g);
  // Replay's bounds that its options left at zero, from its events.
  void SizeFor(int64_t count, const std::map<std::string, int64_t, std::less<>>& per_parser,
               bool total, bool groups);
  int64_t DropLargest(int64_t target);
  void Relax();
  void EvictStalest(Rule& r);

  Options options_;
  const clock::Clock& clock_;
  // A replay's lines come from here (see LineSource); null: the thread's pool.
  std::unique_ptr<BlockArena> arena_;
  std::vector<std::unique_ptr<Rule>> rules_;
  // rules_ by name (stable: the internal rules of one rule in order), made
  // again by EachStats once rules were added.
  mutable std::vector<uint32_t> by_name_;
  std::unordered_map<std::string, std::vector<Match>> by_match_;
  std::unordered_set<std::string> parser_names_;  // interned for the entries
  // Per parser (interned name): what its lines share, with the light fields
  // of its newest line whose expression derives the captures of its lines
  // kept as text; no model for a parser whose captures cannot be derived
  // from the line alone.
  std::unordered_map<const std::string*, LineSource> sources_;
  LineSource* last_source_ = nullptr;  // of the last line made, in sources_

  int64_t max_seen_ = 0;
  int64_t swept_at_ = 0;
  // The sweep under way: it walks the rules' group tables a slice per Tick,
  // so that a million tracked offenders cost each pass a bounded share of
  // the walk instead of one pass the whole of it (and of their freeing).
  struct SweepCursor {
    bool on = false;
    int64_t ref = 0;       // line time the sweep measures age against
    size_t rule = 0;       // index in rules_ of the table being walked
    size_t bucket = 0;     // next bucket of that table
    uint64_t layout = 0;   // its layout when the walk began: a rebuild restarts it
    size_t slice = 0;      // buckets and groups looked at per Tick
    bool begun = false;    // the walk of that table has begun
    int64_t oldest = INT64_MAX;  // the oldest newest line of the groups it kept
  };
  SweepCursor sweep_;
  int64_t stalled_at_ = 0;
  int64_t stalled_since_ = 0;
  int64_t processed_ = 0;          // lines given to Process
  int64_t stalled_processed_ = 0;  // processed_ when stalled_at_ was last moved
  int64_t events_ = 0;
  uint64_t version_ = 0;
  double retention_ = 1.0;
  std::vector<Pending> pendings_;
  std::unordered_set<PendingKey, PendingKeyHash> pending_set_;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, int64_t>> departed_;
  std::unordered_map<std::string_view, int> seen_;  // scratch of the window walks
  Taken taken_;  // scratch: the lines a trigger consumes, until it is made
  // Scratch of EvictStalest, kept between calls: a list of every group made
  // fresh for each eviction cost more in page faults than the walk itself.
  struct Stale {
    int64_t max_t;
    const netaddr::Prefix* key;  // in the rule's group table
  };
  struct Tie {
    std::string text;
    const netaddr::Prefix* key;
  };
  std::vector<Stale> stale_;
  std::vector<Tie> ties_;
  FlowTable flow_;
  int64_t flow_since_ = 0;
  std::vector<Watched> watch_out_;
  // Made by Replay, which hands out triggers alone: no flow counts and no
  // departures are kept, as no one reads them.
  bool replaying_ = false;

  friend class Replayer;
};

// Replayer is the evaluation of a replay (Evaluator::Replay) taking its
// events one at a time, for a caller that evaluates what it reads while it
// reads on: the events must come in order of time, sequence number and
// parser name. Its bounds are sized as Replay's, from the counts given to
// New, which may be more than will come (then nothing is trimmed either).
// One owner; sink runs on its thread, inside Feed and Finish.
class Replayer {
 public:
  static errors::Result<std::unique_ptr<Replayer>> New(
      const std::vector<std::shared_ptr<config::Rule>>& rules, Options options, int64_t count,
      const std::map<std::string, int64_t, std::less<>>& per_parser);

  void Feed(const Event& ev, const std::function<void(Trigger&&)>& sink);
  // Decides every pending verdict; with dropped given, it gets the lines
  // the bounds dropped. Nothing is fed after it.
  void Finish(const std::function<void(Trigger&&)>& sink, int64_t* dropped);

 private:
  explicit Replayer(std::unique_ptr<Evaluator> e);

  std::unique_ptr<Evaluator> e_;
  std::vector<Trigger> made_;  // scratch of Feed: a line's triggers
  // Per rule: the groups at which it is swept next (see Feed).
  std::vector<size_t> sweep_at_;
};

}  // namespace korvantile::eval
