/*
 * Turns a command line into one verb's run and its exit status. The global options come first; a
 * controller address sends the verb to the fleet and returns before any local check is made.
 * Otherwise the order is fixed: the root check, init, the drop of privileges, the opening of the
 * state file, the last heartbeat, and then the verb. Verbs of kind kRead share the read-only
 * handle opened here, while the others get the path and find that handle closed.
 */
#include "cmd/tavrik/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/as_root.h"
#include "cmd/tavrik/output.h"
#include "cmd/tavrik/privilege.h"
#include "cmd/tavrik/remote.h"
#include "cmd/tavrik/usage.h"
#include "cmd/tavrik/verbs.h"
#include "config/validator.h"
#include "internal/flags/flags.h"
#include "internal/store/store.h"
#include "internal/text/quote.h"

namespace korvantile::tavrik {
namespace {

// How a local verb runs.
enum class Kind {
  kRead,     // as the state file's owner, on the read-only handle
  kChannel,  // as the state file's owner, the handle closed first
  kRoot,     // as root, the handle closed first
};

struct LocalVerb {
  std::string_view name;
  Kind kind;
};

// `init` is not listed because Run handles it before a state file is needed. A verb added here
// also needs its own branch in Run, since a listed name without one would fall through to
// CmdLeave.
constexpr LocalVerb kLocalVerbs[] = {
    {"status", Kind::kRead},    {"stats", Kind::kRead},     {"bans", Kind::kRead},
    {"ranges", Kind::kRead},    {"why", Kind::kRead},       {"tail", Kind::kRead},
    {"unban", Kind::kChannel},  {"lift", Kind::kChannel},   {"exempt", Kind::kChannel},
    {"replay", Kind::kChannel}, {"report", Kind::kChannel}, {"enrol", Kind::kRoot},
    {"leave", Kind::kRoot},
};

// Returns null for a name not in the table. Run does not report that at once, only after the state
// file has been opened.
const LocalVerb* FindVerb(std::string_view name) {
  for (const LocalVerb& verb : kLocalVerbs) {
    if (verb.name == name) return &verb;
  }
  return nullptr;
}

// Unset and empty come out the same, so an empty TAVRIK_CONTROLLER means this machine.
std::string EnvOr(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

int Run(std::span<const std::string> words, const Env& env) {
  Output out(env.out, env.err);
  flags::Set set("tavrik", [&out](std::string_view s) { out.Error(s); });
  set.SetUsage([&out] { out.Error(kUsage); });
  // These pointers are read only after Parse. The environment supplies the defaults, so an option
  // on the command line wins over it.
  std::string* state =
      set.String("state", std::string(kDefaultStatePath), "agent state file to read");
  std::string* controller =
      set.String("controller", EnvOr("TAVRIK_CONTROLLER"),
                 "the controller's API (or TAVRIK_CONTROLLER): act on the fleet, not this machine");
  std::string* token =
      set.String("token", EnvOr("TAVRIK_TOKEN"), "the API token (or TAVRIK_TOKEN)");
  // The result is kept rather than acted on at once, so that the token is blanked even when the
  // command line is then rejected.
  const bool parsed = set.Parse(words).has_value();
  // The token, once read, leaves the command line that others can read.
  if (env.blank) {
    for (const flags::Set::Place& p : set.PlacesOf("token")) env.blank(p.word, p.from);
  }
  if (!parsed) return 2;
  if (set.Args().empty()) {
    out.Error(kUsage);
    return 2;
  }
  // Options after the verb belong to the verb: in `status -state x` the global state path keeps
  // its default.
  const std::string verb = set.Args().front();
  const std::vector<std::string> rest(set.Args().begin() + 1, set.Args().end());

  if (!controller->empty()) {
    if (token->empty()) {
      out.Error(
          "tavrik: a controller needs a token (-token or TAVRIK_TOKEN; `korvantile-controller "
          "api-token` mints one)\n");
      return 2;
    }
    // Checked before the Remote is built, so no request can carry the token to a refused address.
    if (!config::CarriesSecretsSafely(*controller)) {
      out.Error(fmt::format(
          "tavrik: the controller's address {} would carry the API token in the clear — use "
          "https:// (http only to this machine's loopback)\n",
          text::Quote(*controller)));
      return 2;
    }
    const Remote remote(*controller, *token);
    return RunRemote(remote, verb, rest, env.clock.NowUnixNanos(), out);
  }

  if (::geteuid() != 0) {
    // The command as given, so that what the operator pastes does it, but
    // never a secret typed into it: the terminal and its scroll-back keep
    // what is printed.
    const ShownCommand shown =
        WithoutSecrets(words.first(words.size() - set.Args().size()), verb, rest);
    out.Error(fmt::format(
        "tavrik: {} reads this machine's own state and configuration, which are root's — run: {}\n",
        verb, AsRoot(shown.words, OnSearchPath, shown.token_on_stdin ? "token-file" : "")));
    return 1;
  }
  if (verb == "init") return CmdInit(rest, env.root, out);

  const LocalVerb* local = FindVerb(verb);
  // An unknown verb gives up root too. Only the verbs marked kRoot go on with it, and this comes
  // before the state file is opened.
  if (local == nullptr || local->kind != Kind::kRoot) {
    if (auto s = BecomeServiceUser(*state); !s) {
      out.Error(fmt::format("tavrik: {}\n", s.error().message()));
      return 1;
    }
  }
  struct stat st {};
  // Only a missing file gets this hint. Other failures of stat are left to OpenReadOnly, which
  // reports its own error.
  if (::stat(state->c_str(), &st) != 0 && errno == ENOENT) {
    out.Error(fmt::format(
        "tavrik: no agent state at {} — is the agent installed and has it run? (-state points "
        "elsewhere)\n",
        *state));
    return 1;
  }
  auto db = store::Store::OpenReadOnly(*state);
  if (!db) {
    out.Error(fmt::format("tavrik: {}\n", db.error().message()));
    return 1;
  }
  const int64_t now = env.clock.NowUnixNanos();
  // The agent's last heartbeat; a row that does not read counts as none.
  std::optional<store::Health> health;
  if (auto row = db->Health(); row && row->has_value()) health = std::move(**row);
  // A live agent that only observes: count what it would have banned.
  if (health && health->observing && Fresh(*health, now)) db->DetectOnlyView(true);
  if (local == nullptr) {
    out.Error(fmt::format("tavrik: unknown command {}\n", text::Quote(verb)));
    out.Error(kUsage);
    return 2;
  }
  if (verb == "status") return CmdStatus(*db, now, *state, rest, out);
  if (verb == "stats") return CmdStats(*db, now, *state, out);
  if (verb == "bans") {
    // Stays empty when there is no heartbeat to take the rule names from.
    std::set<std::string> rules;
    if (health) {
      for (const auto& [rule, cost] : health->rules) rules.insert(rule);
    }
    return CmdBans(*db, now, rest, ReportsOffenders(health, env.root), rules, out);
  }
  if (verb == "ranges") return CmdRanges(*db, now, rest, out);
  if (verb == "why") return CmdWhy(*db, now, *state, rest, ReportsOffenders(health, env.root), out);
  if (verb == "tail") return CmdTail(*db, rest, env, out);
  // The result of closing is dropped on purpose: the handle was only read from.
  if (local->kind != Kind::kRead) (void)db->Close();
  if (verb == "unban" || verb == "lift") return CmdUnban(*state, rest, env, out);
  if (verb == "exempt") return CmdExempt(*state, now, rest, env, out);
  if (verb == "replay") return CmdReplay(*state, rest, env, out);
  if (verb == "report") return CmdReport(*state, now, rest, env, out);
  // Captures by reference, which holds because both verbs that take it finish before Run returns.
  const RestartAgent restart = [&env, &out] { return SystemctlRestart(env, out); };
  if (verb == "enrol") return CmdEnrol(*state, rest, env, out, restart);
  return CmdLeave(*state, rest, env, out, restart);  // the table's last verb
}

}  // namespace korvantile::tavrik
