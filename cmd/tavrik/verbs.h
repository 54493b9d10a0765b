// The local verbs that read the state file, each run by Run after the drop
// to the state file's owner, with the read-only handle (already in the
// detect-only view when a live agent observes), the moment taken once
// (Unix nanoseconds), and what the verb needs besides. Each returns the
// exit code. One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tavrik/output.h"
#include "cmd/tavrik/run.h"
#include "internal/errors/error.h"
#include "internal/store/health.h"
#include "internal/store/sanction.h"
#include "internal/store/store.h"

namespace korvantile::tavrik {

// Where the package's presets live, and the configuration directory's
// default.
inline constexpr std::string_view kPresetDir = "/usr/share/korvantile-agent";
inline constexpr std::string_view kConfigDir = "/etc/korvantile";

// A heartbeat at most this old (inclusive) is a live agent's.
inline constexpr int64_t kFreshHeartbeatNs = 90'000'000'000;

// Whether the heartbeat is a live agent's at now (Unix nanoseconds).
bool Fresh(const store::Health& health, int64_t now_ns);

// `status`: words are section names, or one key.
int CmdStatus(store::Store& db, int64_t now_ns, const std::string& state_path,
              std::span<const std::string> words, Output& out);
// The fixed keys `status` may print, in its order; besides them it prints
// feed_<list>, reports_<state> and rule_<rule>. A single key asked for that
// is neither is refused with the list.
const std::vector<std::string_view>& StatusKeys();
// `stats`: the last heartbeat in full.
int CmdStats(store::Store& db, int64_t now_ns, const std::string& state_path, Output& out);

// `bans [-rule NAME] [-n 50]`: the active bans, soonest to end first.
// With reporting false, a report owed shows as "-": nothing is reported.
// rules: the rules the agent runs, as its last heartbeat names them (empty
// when none does); a -rule that matches no ban and names none of them is
// refused with the list.
int CmdBans(store::Store& db, int64_t now_ns, std::span<const std::string> words, bool reporting,
            const std::set<std::string>& rules, Output& out);
// `ranges [-n 20]`: the networks holding the most active bans.
int CmdRanges(store::Store& db, int64_t now_ns, std::span<const std::string> words, Output& out);
// `why <address|range>`: every sanction of the value with its evidence;
// reporting as for CmdBans.
int CmdWhy(store::Store& db, int64_t now_ns, const std::string& state_path,
           std::span<const std::string> words, bool reporting, Output& out);

// What asking the agent came to: its answer, whether it answered before
// the deadline, and the verb's exit status: 0 when the answer says the verb
// was carried out or no agent answered in time (the row stays queued), 1
// when the agent answered with a failure or a refusal, or the state file
// could not be asked.
struct Asked {
  std::string answer;
  bool answered = false;
  int status = 0;
};

// Asks the running agent through the command channel and waits for its
// answer (10 minutes for a replay, 45 s for an enrolment, 5 s otherwise),
// printing "<subject>\t<answer>", or that it was not answered: at once
// when no agent holds the state file's lock (but for an enrolment, which
// follows a restart), and whether the agent runs when the wait ends.
Asked AskFor(const std::string& state_path, std::string_view verb, std::string_view argument,
             std::string_view subject, const Env& env, Output& out);
// Whether the agent's answer to the verb (as written into the row: "unban"
// for a lift too) says it was done: "unbanned, was until …" or "was not
// banned"; "exempted …, in exemptions-cli.yaml …" (not an exemption in
// force only until the agent restarts); "read N lines, acted on …"; "enrolled
// with …". Every other answer ("failed: …", a refusal, "unknown command",
// the words of an agent this build does not know) is not.
bool CarriedOut(std::string_view verb, std::string_view answer);
// Whether text is an address or an address with a prefix length.
bool IsAddress(std::string_view text);
// Empty for an address or a range; else what is wrong with the text, for
// people: "an IPv4 range is at most /32, not /33".
std::string AddressFault(std::string_view text);

// `unban <address|range>` (also `lift`).
int CmdUnban(const std::string& state_path, std::span<const std::string> words, const Env& env,
             Output& out);
// `exempt <address|range> [-for 30d] [-note why]`.
int CmdExempt(const std::string& state_path, int64_t now_ns, std::span<const std::string> words,
              const Env& env, Output& out);
// `replay [-last 7d] [-rule NAME] [-rotated]`.
int CmdReplay(const std::string& state_path, std::span<const std::string> words, const Env& env,
              Output& out);

// Restarts the agent's service; whether it came back.
using RestartAgent = std::function<bool()>;
// `systemctl restart korvantile-agent`, its errors on standard error, then
// a pause for the agent to come up; false without systemctl or when the
// restart failed.
bool SystemctlRestart(const Env& env, Output& out);
// A controller's agent address in its normal form: the scheme ("https"
// unless "http" is written), "://" and the host with its port (17453 by
// default); path, query and user information dropped.
errors::Result<std::string> ControllerURL(std::string_view written);
// `enrol [-controller ADDRESS] [-force] [-config DIR] <join-token>`: names
// the controller in agent.yaml, hands state and level over, restarts the
// agent and asks it to enrol; a failed enrolment puts a file this run
// named back to local mode.
int CmdEnrol(const std::string& state_path, std::span<const std::string> words, const Env& env,
             Output& out, const RestartAgent& restart);
// `leave [-config DIR]`: agent.yaml back to local mode with the state and
// level the controller last decided, the credential forgotten, machine.yaml
// removed, the agent restarted.
int CmdLeave(const std::string& state_path, std::span<const std::string> words, const Env& env,
             Output& out, const RestartAgent& restart);

class Remote;
// The fleet verbs on the controller's API (the verb, its words, the moment
// taken once); a verb that only makes sense on this machine is refused
// with 2.
int RunRemote(const Remote& remote, std::string_view verb, std::span<const std::string> words,
              int64_t now_ns, Output& out);
// Case-insensitive 1, on, yes, true and 0, no, off, false.
errors::Result<bool> YesNo(std::string_view word);

// `report -last <duration> [-n N] [-y] [-config DIR]`: sends the reports
// owed by bans started in the window, freshest first, after the operator
// agreed on standard input (or -y), and records each outcome.
int CmdReport(const std::string& state_path, int64_t now_ns, std::span<const std::string> words,
              const Env& env, Output& out);
// Whether the agent of this state file reports offenders: as its last
// heartbeat says, or, when none says, as the machine's configuration
// (under root) names a reporting provider. A configuration that does not
// load counts as reporting, so that what is owed is still shown.
bool ReportsOffenders(const std::optional<store::Health>& health, const std::string& root);

// `tail [-rule NAME]`: follows decisions, returns and report outcomes until
// interrupted; returns only on misuse or a failed read.
int CmdTail(store::Store& db, std::span<const std::string> words, const Env& env, Output& out);
// `init [-config DIR] [-q]`: the presets and a first agent.yaml; root as Env's.
int CmdInit(std::span<const std::string> words, const std::string& root, Output& out);

// Why a sanction's threshold differed from its rule's, or "".
std::string NeedLine(const store::Sanction& s);

}  // namespace korvantile::tavrik
