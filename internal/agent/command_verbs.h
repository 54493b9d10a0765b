// The verbs the operator's tool asks of the running agent through the
// command table, each answering in words: the lift of a ban (UnbanValue,
// also used for lifts the controller sends), a run-time exemption recorded
// in exemptions-cli.yaml (ExemptValue), the reading of a replay's argument
// and the words of its outcome, and the words of an enrolment.
//
// Failures are answers, never errors: every function returns the text the
// tool shows. Thread safety: UnbanValue and ExemptValue change the main
// loop's decider, evaluator, enforcer and store and run on its task only;
// the rest are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/config.h"
#include "internal/agent/trigger_handler.h"
#include "internal/enforce/enforcer.h"
#include "internal/eval/evaluator.h"
#include "internal/netaddr/prefix.h"
#include "internal/replay/replay.h"
#include "internal/sanction/decider.h"
#include "internal/store/store.h"

namespace korvantile::agent {

// Who lifted a ban asked through the command table, and why.
inline constexpr std::string_view kOperatorLiftedBy = "root";
inline constexpr std::string_view kOperatorLiftReason = "tavrik unban, on the machine";
// The exemptions added at run time, in the configuration directory.
inline constexpr std::string_view kExemptionsCliFile = "exemptions-cli.yaml";
// What exemptions-cli.yaml starts with.
inline constexpr std::string_view kExemptionsCliHeader =
    "# Exemptions added with `tavrik exempt`. Korvantile writes this\n"
    "# file; edit or delete entries freely, they are read at startup.\n";

// The offender key the evaluator counts a value's hits under: the bare
// address of an IPv4 /32, the enclosing /64 of an IPv6 prefix of 64 bits or
// more, the prefix text for anything else.
std::string OffenderKey(const netaddr::Prefix& value);

// Lifts the active enforced ban of exactly `value` at now (Unix
// nanoseconds): the store row ends with by and reason, its element's
// removal is staged, the decider forgets the ban and its count of earlier
// ones, and the evaluator (when given) the offender's counted hits. Answers
// "unbanned, was until <end>", "was not banned", the covering-range text
// for an address under an active range ban (left alone), or the parse or
// store failure.
std::string UnbanValue(store::Store& store, sanction::Decider& decider, enforce::Enforcer& enforcer,
                       eval::Evaluator* evaluator, std::string_view value, std::string_view by,
                       std::string_view reason, int64_t now);

// One entry of exemptions-cli.yaml, starting with an empty line: "- ip: "
// for a single address, else "- range: ", then the end in UTC when there is
// one and the note, double-quoted, when there is one.
std::string ExemptEntry(const netaddr::Prefix& value, std::optional<int64_t> until_unix,
                        std::string_view note);

// Exempts a value at once: the argument is "<value> [<end>|-] [<note>]"
// split at single blanks, the end RFC 3339. The decider takes the
// exemption (an existing ban stays), then the entry is appended to
// exemptions-cli.yaml in config_dir, the header first into an empty file.
// Answers "exempted until <end>, in exemptions-cli.yaml" or "exempted,
// permanently, in ...", with the failure to record it said instead of the
// file; a value or end that does not read changes nothing and says why.
std::string ExemptValue(const std::string& config_dir, sanction::Decider& decider,
                        std::string_view argument);

// A replay's argument read: whitespace-separated tokens, a later one
// overriding an earlier one: a duration (the window), "rule=<name>" (empty:
// all rules) and "rotated". error is empty when it reads.
struct ReplayArgs {
  replay::Options options;
  std::string error;
};
ReplayArgs ParseReplayArgs(std::string_view argument);

// What the triggers a replay acted on came to, by offender: each offender
// counted once, under the first of banned, extended, answered (a ban in
// force took the hits as it stood), withheld, recorded and failed that one
// of its triggers came to. Not safe for concurrent use.
class OffenderTally {
 public:
  void Add(std::string_view offender, Handled handled);
  int64_t Offenders() const { return static_cast<int64_t>(outcome_.size()); }
  // Offenders whose first outcome (in the order above) was this one.
  int64_t Count(Handled handled) const;

 private:
  std::unordered_map<std::string, Handled> outcome_;
};

// "read %d lines, acted on %d, %d too old to matter", then, when it acted on
// any, what became of their offenders ("— 4 offenders: 1 banned, 3
// withheld"), and what the memory budget dropped when it dropped anything.
std::string ReplayAnswer(const replay::Report& report, const OffenderTally& tally);

// The answer of an enrolment asked of an agent whose agent.yaml does not
// name a controller; nullopt when it does.
std::optional<std::string> EnrolRefusal(const config::Agent& settings);
// The answer of a saved enrolment.
std::string EnrolledAnswer(std::string_view controller, std::string_view controller_version,
                           std::string_view fingerprint);

}  // namespace korvantile::agent
