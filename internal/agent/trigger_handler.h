// The small operations around the trigger handler: the text of a ban's
// target in the action column, the evaluator's group keys of a value, the
// last hit of a trigger, the ALERT line of a rule that notifies, and the
// storing of a trigger's evidence lines and returning hits with a sanction.
//
// The handler itself (Agent::HandleTriggers, in trigger_handler.cc) acts on
// each trigger on the main loop inside the open batch: it writes the rule's
// alert line, asks the decider, and carries the decision out in the state
// file, the enforcer's staging and the log, one line per outcome, but for
// an outcome that changed nothing and was said for its offender by the
// same batch of triggers already (TriggerBatch). Every store or enforcer
// failure is logged and ends that trigger; nothing is retried there.
//
// Plain functions; SaveEvidence and NoteHits write through the store handle
// they are given and run where that handle's owner runs (the main loop).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "internal/attrib/index.h"
#include "internal/eval/trigger.h"
#include "internal/log/log.h"
#include "internal/netaddr/prefix.h"
#include "internal/store/store.h"

namespace korvantile::agent {

// What the handler made of one trigger: a new ban, a ban in force
// lengthened or widened, a ban in force that answered it as it stood, a
// sanction the decider withheld (an exemption, the machine itself), a
// record without a ban (detect-only, an alert, already over), or a
// failure that the log names.
enum class Handled { kBanned, kExtended, kAnswered, kWithheld, kRecorded, kFailed };

// The target of a ban as the log's action column shows it: the value text
// without ports ("192.0.2.7/32"); with ports, the address, ":" and the ports
// joined by "," ("192.0.2.7:22,80"). A range keeps its length
// ("192.0.2.0/24:22") and an IPv6 address is bracketed so that its colons
// cannot be read as the port's ("[2001:db8::1]:22,80", "[2001:db8::]/48:22").
std::string Target(const netaddr::Prefix& value, const std::vector<uint16_t>& ports);

// The evaluator's group key of a value, as a list of one: the address of an
// IPv4 /32, the /64 of an IPv6 prefix of 64 bits or more, else the prefix's
// own text. Used to make the evaluator forget a lifted offender.
std::vector<std::string> GroupKeysOf(const netaddr::Prefix& value);

// The latest time of the trigger's evidence, Unix nanoseconds; now when it
// has no dated evidence.
int64_t LastSeen(const eval::Trigger& t, int64_t now);

// Rule name -> notify level ("info", "warning", "critical") of every rule
// that names one.
std::unordered_map<std::string, std::string> AlertTable(const config::Config& c);

// Logs "ALERT" with rule, group and evidence (the number of evidence events)
// at WARN for "warning", ERROR for "critical", else INFO.
void LogAlert(const log::Logger& logger, std::string_view level, const eval::Trigger& t);

// The evidence lines of the events. Each event with a raw text becomes a
// line: its time, its text, its fields without "time" and "ip" and empty
// values, values cut to 128
// bytes, at most 8 fields. With an index, the source port of a line that
// captured none is looked up by the line's address and second (and method,
// path and query); on the first miss of the call, refresh (when given) reads
// the attribution logs at once and the lookup is tried again. A port found
// becomes "src_port", and the host found, when the line names another target
// and has no host of its own, "host"; both are kept first when a line holds
// more than 8 fields. Without an index it reads nothing but the events, and
// may run on any thread.
std::vector<store::EvidenceLine> EvidenceLines(const attrib::Index* index,
                                               const std::function<void()>& refresh,
                                               const std::vector<eval::Event>& events);

// Stores the lines of the trigger's evidence (EvidenceLines) with sanction
// id and gives how many lines were new. The store keeps at most 20 lines a
// sanction and drops lines it holds already. A failure is logged as
// "saving evidence failed" (sanction, err); *taken, when given, says
// whether the store took the lines (none new counts as taken).
int SaveEvidence(store::Store& st, const log::Logger& logger, const attrib::Index* index,
                 const std::function<void()>& refresh, int64_t id, const eval::Trigger& t,
                 bool* taken = nullptr);

// What one batch of triggers (those of one line, of one tick) has done for
// the bans it met, so that one offender met at once by many rules (the
// lines of one service that thousands of rules read) costs one store of
// its lines and one line of the log, not one of each per rule:
// - Holds: the store took every line of a trigger's evidence for that ban
//   in this batch already, so storing them again would add none;
// - Renewed: the ban's report was looked at for renewal in this batch;
// - Repeat: an outcome that changed nothing ("again", "sanction withheld")
//   was said for its offender in this batch already (or the ban was made,
//   extended or widened by it: Saw); the repeats are counted and said once
//   when the batch ends (SayRepeats), with their number as "rules".
// The evidence texts are referred to, not copied: the triggers must outlive
// the batch. One batch at a time, on the main loop.
class TriggerBatch {
 public:
  bool Holds(int64_t id, const eval::Trigger& t) const;
  // Notes that the store took t's lines for sanction id.
  void Took(int64_t id, const eval::Trigger& t);
  // Whether the report of sanction id was looked at already; it counts as
  // looked at from now on.
  bool Renewed(int64_t id) { return !renewed_.insert(id).second; }
  // Whether the outcome under key was said already; a repeat is counted,
  // and the first one's line is made by `line` to be said at the end.
  bool Repeat(std::string key, const std::function<log::Record()>& line);
  // Notes a line said under key, which outcomes under it repeat; nothing
  // once the batch acts on its last trigger, after which none can repeat it
  // (a flood's batch holds one).
  void Saw(std::string key) {
    if (!last_) said_.try_emplace(std::move(key));
  }
  // The trigger acted on from now is the batch's last.
  void AtLast() { last_ = true; }
  // Says each repeated outcome once, its first repeat's line with the
  // number of repeats (rules).
  void SayRepeats(const log::Logger& logger);
  // The key of the outcomes of a ban that changed nothing.
  static std::string AgainKey(int64_t id) { return "again|" + std::to_string(id); }

 private:
  struct LineKey {
    int64_t second;
    std::string_view raw;
    friend bool operator==(const LineKey&, const LineKey&) = default;
  };
  struct LineKeyHash {
    size_t operator()(const LineKey& k) const noexcept;
  };
  struct Repeated {
    log::Record line;
    int64_t count = 0;
  };
  std::unordered_map<int64_t, std::unordered_set<LineKey, LineKeyHash>> taken_;
  std::unordered_set<int64_t> renewed_;
  std::unordered_map<std::string, std::optional<Repeated>> said_;
  std::vector<std::string> repeated_;  // keys of said_ repeated, in order
  bool last_ = false;
};

// Adds count to the sanction's hits and sets its last hit (Unix nanoseconds,
// stored as whole seconds); an id of 0 or below does nothing. A failure is
// logged as "counting a return failed" (err).
void NoteHits(store::Store& st, const log::Logger& logger, int64_t id, int64_t count, int64_t at);

}  // namespace korvantile::agent
