// The verbs that ask the running agent to act through the command channel:
// unban (also lift), exempt and replay.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/agent_presence.h"
#include "cmd/tavrik/command_channel.h"
#include "cmd/tavrik/dur_flag.h"
#include "cmd/tavrik/usage.h"
#include "cmd/tavrik/verbs.h"
#include "internal/flags/flags.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/text/quote.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::tavrik {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
// How long the tool waits for an answer: a replay reads the logs' past, an
// enrolment talks to the controller, everything else is done at once.
constexpr int64_t kReplayWaitNs = 600 * kSecondNs;
constexpr int64_t kEnrolWaitNs = 45 * kSecondNs;
constexpr int64_t kCommandWaitNs = 5 * kSecondNs;
constexpr int64_t kPollNs = 100'000'000;
// How often the insert of the request is tried while the state file is
// busy; each try first waits out the 5-second busy timeout, so this is
// half a minute, where the agent holds its writes for about a second.
constexpr int kRequestTries = 6;

constexpr std::string_view kExemptUsage =
    "usage: tavrik exempt <address|range> [-for 30d] [-note why]\n";

// Inserts the request, trying again while the state file is busy.
errors::Result<int64_t> RequestWaiting(CommandChannel& channel, std::string_view verb,
                                       std::string_view argument, const Env& env) {
  for (int tried = 1;; ++tried) {
    const int64_t now = env.clock.NowUnixNanos();
    auto id = channel.Request(verb, argument, store::FromUnixSeconds(now / kSecondNs));
    if (id || !id.error().Is(errors::Code::kBusy) || tried >= kRequestTries) return id;
    env.sleep(kPollNs);
  }
}

// The bans in force that an exemption of value leaves as they are, as the
// state file holds them at now: the value's own, the range around an
// address, and how many lie inside a range. One line each, after the
// agent's answer; a state file that does not read says nothing.
void SayBansLeft(const std::string& state_path, std::string_view value, int64_t now_ns,
                 Output& out) {
  auto prefix = store::ParseValue(value);
  auto db = store::Store::OpenReadOnly(state_path);
  if (!prefix || !db) return;
  const store::Time now = store::FromUnixSeconds(now_ns / kSecondNs);
  const auto say = [&](const std::string& what) {
    out.Print(fmt::format("{}\t{}\n", value, what));
  };
  if (auto own = db->ActiveSanctionFor(prefix->ToString(), now); own && *own) {
    say(fmt::format("its ban in force until {} stays — tavrik unban {} lifts it",
                    timefmt::FormatRFC3339(store::UnixSeconds((**own).end)), value));
  }
  if (prefix->IsSingleIP()) {
    if (auto ranges = db->RangesCovering(prefix->addr(), now); ranges && !ranges->empty()) {
      const store::Sanction& r = ranges->front();
      say(fmt::format("the range ban on {} covering it stays until {} — tavrik unban {} lifts it",
                      r.value.ToString(), timefmt::FormatRFC3339(store::UnixSeconds(r.end)),
                      r.value.ToString()));
    }
  } else if (auto inside = db->SanctionsWithin(*prefix, 0, now); inside && inside->total > 0) {
    say(fmt::format("{} {} in force inside it {} — tavrik unban lifts each", inside->total,
                    inside->total == 1 ? "ban" : "bans", inside->total == 1 ? "stays" : "stay"));
  }
}

// What the tool says of a request left unanswered, by whether an agent
// holds the state file's lock: only with none does no agent answer.
std::string Unanswered(const AgentPresence& presence) {
  switch (presence.state) {
    case AgentPresence::State::kStopped:
      return "asked; no agent answered — it will be done when one starts";
    case AgentPresence::State::kRunning:
      return "asked; the running agent has not answered yet — it will do it when it takes the "
             "request up";
    case AgentPresence::State::kUnknown:
      break;
  }
  return "asked; no answer yet, and whether an agent runs could not be told (" +
         Printable(presence.error) + ") — the request waits for one";
}

}  // namespace

bool CarriedOut(std::string_view verb, std::string_view answer) {
  if (verb == "unban")
    return answer.starts_with("unbanned, was until ") || answer == "was not banned";
  if (verb == "exempt") {
    return answer.starts_with("exempted") &&
           answer.find(", in exemptions-cli.yaml") != std::string_view::npos;
  }
  if (verb == "replay") {
    return answer.starts_with("read ") &&
           answer.find(" lines, acted on ") != std::string_view::npos;
  }
  if (verb == "enrol") return answer.starts_with("enrolled with ");
  return false;
}

bool IsAddress(std::string_view text) {
  return netaddr::Addr::Parse(text).has_value() || netaddr::Prefix::Parse(text).has_value();
}

std::string AddressFault(std::string_view text) {
  if (IsAddress(text)) return "";
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return "write an IPv4 or IPv6 address, or a range such as 192.0.2.0/24";
  }
  const auto addr = netaddr::Addr::Parse(text.substr(0, slash));
  if (!addr) {
    return fmt::format("{} before the / is not an IPv4 or IPv6 address",
                       text::Quote(text.substr(0, slash)));
  }
  const std::string_view length = text.substr(slash + 1);
  const bool digits = !length.empty() && length.size() <= 3 &&
                      length.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits && std::stoi(std::string(length)) > addr->BitLen()) {
    return fmt::format("an {} range is at most /{}, not /{}", addr->Is4() ? "IPv4" : "IPv6",
                       addr->BitLen(), length);
  }
  return fmt::format("the prefix length after the / is a whole number from 0 to {}",
                     addr->BitLen());
}

Asked AskFor(const std::string& state_path, std::string_view verb, std::string_view argument,
             std::string_view subject, const Env& env, Output& out) {
  auto channel = CommandChannel::Open(state_path);
  if (!channel) {
    out.Error(fmt::format("tavrik: {}\n", channel.error().message()));
    return Asked{"", false, 1};
  }
  auto id = RequestWaiting(*channel, verb, argument, env);
  if (!id) {
    // Nothing was asked: the row is not there for any agent to answer.
    out.Error(fmt::format("tavrik: {}{}\n", id.error().message(),
                          id.error().Is(errors::Code::kBusy)
                              ? " — the state file stayed busy; nothing was asked, try again"
                              : ""));
    return Asked{"", false, 1};
  }
  const int64_t wait = verb == "replay"  ? kReplayWaitNs
                       : verb == "enrol" ? kEnrolWaitNs
                                         : kCommandWaitNs;
  const int64_t deadline = env.clock.NowUnixNanos() + wait;
  std::optional<AgentPresence> given_up;
  while (true) {
    auto answer = channel->CommandResult(*id);
    if (!answer) {
      out.Error(fmt::format("tavrik: {}\n", answer.error().message()));
      return Asked{"", false, 1};
    }
    if (answer->done) {
      out.Print(fmt::format("{}\t{}\n", subject, Printable(answer->result)));
      return Asked{answer->result, true, CarriedOut(verb, answer->result) ? 0 : 1};
    }
    if (given_up) {
      out.Print(fmt::format("{}\t{}\n", subject, Unanswered(*given_up)));
      return Asked{"", false, 0};
    }
    // Whether an agent holds the state file's lock says at once whether an
    // answer can come: none is waited for from a stopped agent. (An
    // enrolment follows a restart, which the agent may not have begun.)
    // The row is read once more before giving up, as an agent may have
    // answered and stopped since the read above.
    AgentPresence presence = ProbeAgent(state_path);
    const bool gone = presence.stopped() && verb != "enrol";
    if (gone || env.clock.NowUnixNanos() >= deadline) {
      given_up = std::move(presence);
      continue;
    }
    env.sleep(kPollNs);
  }
}

int CmdUnban(const std::string& state_path, std::span<const std::string> words, const Env& env,
             Output& out) {
  if (words.size() != 1) {
    out.Error("usage: tavrik unban <address|range>\n");
    return 2;
  }
  if (!IsAddress(words[0])) {
    out.Error(fmt::format("tavrik: {} is not an address or a range\n", text::Quote(words[0])));
    return 2;
  }
  return AskFor(state_path, "unban", words[0], words[0], env, out).status;
}

int CmdExempt(const std::string& state_path, int64_t now_ns, std::span<const std::string> words,
              const Env& env, Output& out) {
  flags::Set set("exempt", [&out](std::string_view s) { out.Error(s); });
  DurFlag for_;
  set.Var(for_, "for", "end the exemption after this long (default: permanent)");
  std::string* note = set.String("note", "", "why");
  auto values = flags::ParseMixed(set, words);
  if (!values) return 2;
  if (values->size() != 1) {
    out.Error(kExemptUsage);
    return 2;
  }
  if (const std::string fault = AddressFault((*values)[0]); !fault.empty()) {
    out.Error(fmt::format("tavrik: {} is not an address or a range — {}\n{}",
                          text::Quote((*values)[0]), fault, kExemptUsage));
    return 2;
  }
  const std::string& value = (*values)[0];
  const std::string end =
      set.Given("for") ? timefmt::FormatRFC3339((now_ns + for_.ns()) / kSecondNs) : "-";
  std::string argument = value + " " + end;
  if (!note->empty()) argument += " " + *note;
  const Asked asked = AskFor(state_path, "exempt", argument, value, env, out);
  // An exemption spares what comes; what is banned already stays banned.
  if (asked.answered && asked.answer.starts_with("exempted")) {
    SayBansLeft(state_path, value, env.clock.NowUnixNanos(), out);
  }
  return asked.status;
}

int CmdReplay(const std::string& state_path, std::span<const std::string> words, const Env& env,
              Output& out) {
  flags::Set set("replay", [&out](std::string_view s) { out.Error(s); });
  DurFlag last;
  set.Var(last, "last", "how far back to read, e.g. 7d (default: everything the logs hold)");
  std::string* rule =
      set.String("rule", "", "replay this rule only — every other rule stays out of it");
  bool* rotated = set.Bool("rotated", false,
                           "also read each log's rotated copies (log.1, log.processed, log.2.gz…)");
  auto left = flags::ParseMixed(set, words);
  if (!left) return 2;
  if (!NoWordsLeft("replay", *left, "usage: tavrik replay [-last 7d] [-rule NAME] [-rotated]\n",
                   out, "a window is given with -last, a rule with -rule")) {
    return 2;
  }
  std::vector<std::string> tokens;
  std::string subject = "everything";
  if (set.Given("last")) {
    tokens.push_back(last.String());
    subject = "the last " + last.String();
  }
  if (!rule->empty()) {
    tokens.push_back("rule=" + *rule);
    subject += ", rule " + *rule + " only";
  }
  if (*rotated) {
    tokens.push_back("rotated");
    subject += ", rotated copies included";
  }
  std::string argument;
  for (const std::string& t : tokens) argument += (argument.empty() ? "" : " ") + t;
  return AskFor(state_path, "replay", argument, subject, env, out).status;
}

}  // namespace korvantile::tavrik
