// The verbs that ask the running agent to act through the command channel:
// unban (also lift), exempt and replay.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/agent_presence.h"
#include "cmd/tavrik/command_channel.h"
#include "cmd/tavrik/dur_flag.h"
#include "cmd/tavrik/verbs.h"
#include "internal/flags/flags.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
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

}  // namespace

bool CarriedOut(std::string_view verb, std::string_view answer) {
  if (verb == "unban") return answer.starts_with("unbanned, was until ") || answer == "was not banned";
  if (verb == "exempt") {
    return answer.starts_with("exempted") && answer.ends_with(", in exemptions-cli.yaml");
  }
  if (verb == "replay") {
    return answer.starts_with("read ") && answer.find(" lines, acted on ") != std::string_view::npos;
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
  const int64_t now = env.clock.NowUnixNanos();
  // A replay with no agent running is not answered soon: it then waits as
  // briefly as the verbs done at once, and says the row waits for a start.
  // (An enrolment follows a restart, which the agent may not have begun.)
  const bool stopped = verb == "replay" && ProbeAgent(state_path).stopped();
  const int64_t wait = stopped             ? kCommandWaitNs
                       : verb == "replay" ? kReplayWaitNs
                       : verb == "enrol"  ? kEnrolWaitNs
                                          : kCommandWaitNs;
  const int64_t deadline = now + wait;
  while (true) {
    if (env.clock.NowUnixNanos() >= deadline) {
      out.Print(
          fmt::format("{}\tasked; no agent answered — it will be done when one starts\n", subject));
      return Asked{"", false, 0};
    }
    auto answer = channel->CommandResult(*id);
    if (!answer) {
      out.Error(fmt::format("tavrik: {}\n", answer.error().message()));
      return Asked{"", false, 1};
    }
    if (answer->done) {
      out.Print(fmt::format("{}\t{}\n", subject, Printable(answer->result)));
      return Asked{answer->result, true, CarriedOut(verb, answer->result) ? 0 : 1};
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
  return AskFor(state_path, "exempt", argument, value, env, out).status;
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
  if (!flags::ParseMixed(set, words)) return 2;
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
