// The enrol and leave verbs: the machine moved into a controller's fleet
// and back to running on its own. Both edit agent.yaml as text, line by
// line (the rest of the file stays as the operator wrote it), and restart
// the agent, which reads the file only when it starts; enrol then asks the
// agent, through the command channel, to enrol with the join token.
//
// The join token is read from standard input, so that no other user of the
// machine sees it in the process list; it travels only in the command row,
// which the agent blanks when it answers; the tool never prints it, and the
// agent's answers name neither the token nor the credential.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "cmd/tavrik/command_channel.h"
#include "cmd/tavrik/privilege.h"
#include "cmd/tavrik/verbs.h"
#include "config/hand_over.h"
#include "config/machine.h"
#include "config/tables.h"
#include "internal/file/file.h"
#include "internal/file/path.h"
#include "internal/flags/flags.h"
#include "internal/http/url_host.h"
#include "internal/proc/look_path.h"
#include "internal/proc/run.h"
#include "internal/regex/piece.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"

namespace korvantile::tavrik {
namespace {

// The port of a controller's agent address when none is written.
constexpr std::string_view kControllerPort = "17453";
// The pause after a restart, for the agent to be up before it is asked.
constexpr int64_t kRestartPauseNs = 2'000'000'000;
// The longest join token line read; tokens are far shorter.
constexpr size_t kTokenLineMax = 4096;

constexpr std::string_view kEnrolUsage =
    "usage: tavrik enrol [-controller https://host:17453] < token-file\n"
    "       the join token is read from standard input (asked for on a terminal); it comes "
    "from the controller: Servers → Add a server, or `korvantile-controller token`\n";

// The first line of in, trimmed; on a terminal the operator is asked for
// it on standard error and what is typed is not echoed.
std::string ReadToken(std::FILE* in, Output& out) {
  if (in == nullptr) return "";
  const int fd = ::fileno(in);
  termios saved{};
  const bool terminal = fd >= 0 && ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
  if (terminal) {
    out.Error("join token: ");
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::string line;
  for (int c; line.size() < kTokenLineMax && (c = std::fgetc(in)) != EOF && c != '\n';) {
    line.push_back(static_cast<char>(c));
  }
  if (terminal) {
    (void)::tcsetattr(fd, TCSAFLUSH, &saved);
    out.Error("\n");
  }
  return std::string(text::TrimSpace(line));
}

// agent.yaml's mode and controller lines commented out; the live ones are
// the configuration package's.
const re2::RE2& CommentedModeLine() {
  static const re2::RE2 compiled(R"((?m)^[ \t]*#[ \t]*mode:.*$)");
  return compiled;
}
const re2::RE2& CommentedControllerLine() {
  static const re2::RE2 compiled(R"((?m)^[ \t]*#[ \t]*controller:.*$)");
  return compiled;
}

// What agent.yaml names: the first live controller line's value, and
// whether the first live mode line says enrolled.
struct Named {
  std::string controller;
  bool enrolled = false;
};

// The value of the first line the pattern matches, trimmed, with the key
// and its colon taken off; nullopt when no line matches.
std::optional<std::string> FirstValue(const std::string& text, const re2::RE2& line,
                                      std::string_view key) {
  regex::Piece m;
  if (!line.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &m, 1)) return std::nullopt;
  std::string_view value = text::TrimSpace(regex::ToView(m));
  if (value.starts_with(key)) value.remove_prefix(key.size());
  return std::string(text::TrimSpace(value));
}

// Reads agent.yaml; a file that cannot be read names nothing.
Named NamedController(const std::string& agent_yaml) {
  auto text = file::ReadFile(agent_yaml);
  if (!text) return {};
  return Named{FirstValue(*text, config::ControllerLine(), "controller:").value_or(""),
               FirstValue(*text, config::ModeLine(), "mode:").value_or("") == "enrolled"};
}

// line in place of the first live line, else the first commented one, else
// appended on a line of its own.
void SetLine(std::string* text, const re2::RE2& live, const re2::RE2& commented,
             std::string_view line) {
  bool matched = false;
  *text = config::ReplaceFirst(*text, live, line, &matched);
  if (!matched) *text = config::ReplaceFirst(*text, commented, line, &matched);
  if (matched) return;
  if (!text->empty() && text->back() != '\n') text->push_back('\n');
  text->append(line).push_back('\n');
}

// Writes "mode: enrolled" and the controller's address into agent.yaml,
// which must exist.
errors::Status NameController(const std::string& agent_yaml, std::string_view address) {
  auto text = file::ReadFile(agent_yaml);
  if (!text) return errors::Fail(std::move(text.error()));
  SetLine(&*text, config::ModeLine(), CommentedModeLine(), "mode: enrolled");
  SetLine(&*text, config::ControllerLine(), CommentedControllerLine(),
          "controller: " + std::string(address));
  return config::RewriteAgentYaml(agent_yaml, *text);
}

// "state: on and level: strict", each part only when its value is there.
std::string HandedOver(std::string_view state, std::string_view level) {
  std::vector<std::string> parts;
  if (!state.empty()) parts.push_back("state: " + std::string(state));
  if (!level.empty()) parts.push_back("level: " + std::string(level));
  return text::Join(parts, " and ");
}

// The number of *.yaml entries directly in dir; none when it cannot be read.
int CountYAML(const std::string& dir) {
  auto names = file::ListNames(dir);
  if (!names) return 0;
  int n = 0;
  for (const std::string& name : *names) n += name.ends_with(".yaml") ? 1 : 0;
  return n;
}

// A value the controller decided, written back as a line of agent.yaml: one
// of the words the configuration takes, so that machine.yaml's text can
// never add a line to agent.yaml.
errors::Status CheckDecided(const std::string& path, std::string_view key, std::string_view value,
                            config::WordSet allowed) {
  if (value.empty() || config::IsOneOf(allowed, value)) return {};
  return errors::Fail(fmt::format("{}: {} {} is not one of {}", path, key, text::Quote(value),
                                  config::ListWords(allowed)));
}

}  // namespace

errors::Result<std::string> ControllerURL(std::string_view written) {
  std::string_view t = text::TrimSpace(written);
  if (t.ends_with('/')) t.remove_suffix(1);
  t = text::TrimSpace(t);
  if (t.empty()) return errors::Fail("empty");
  std::string url(t);
  if (url.find("://") == std::string::npos) url = "https://" + url;
  const size_t sep = url.find("://");
  const std::string scheme = text::ToLowerASCII(url.substr(0, sep));
  const bool scheme_ok =
      !scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z' &&
      scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
  if (!scheme_ok || !http::URLHost(url)) {
    return errors::Fail(fmt::format("{} is not an address like https://controller.example:{}",
                                    text::Quote(url), kControllerPort));
  }
  if (scheme != "https" && scheme != "http") {
    return errors::Fail(fmt::format("{}: the scheme must be https (or http behind your own proxy)",
                                    text::Quote(url)));
  }
  std::string_view authority = std::string_view(url).substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host(authority);
  if (host.ends_with(':')) host.pop_back();
  const size_t close = host.rfind(']');
  const size_t colon = host.rfind(':');
  const bool has_port = colon != std::string::npos && (close == std::string::npos || colon > close);
  if (!has_port) host.append(":").append(kControllerPort);
  return scheme + "://" + host;
}

bool SystemctlRestart(const Env& env, Output& out) {
  if (!proc::LookPath("systemctl")) return false;
  proc::Spec spec;
  spec.program = "systemctl";
  spec.args = {"restart", "korvantile-agent"};
  auto ran = proc::Run(spec);
  if (!ran) return false;
  if (!ran->err.empty()) out.Error(ran->err);
  if (!ran->exit.Ok()) return false;
  env.sleep(kRestartPauseNs);
  return true;
}

int CmdEnrol(const std::string& state_path, std::span<const std::string> words, const Env& env,
             Output& out, const RestartAgent& restart) {
  flags::Set set("enrol", [&out](std::string_view s) { out.Error(s); });
  std::string* controller = set.String(
      "controller", "",
      "the controller's agent address (https://host:17453) — written into agent.yaml, and the "
      "agent restarted");
  std::string* config_dir = set.String("config", std::string(kConfigDir), "where agent.yaml is");
  bool* force = set.Bool("force", false,
                         "point this machine at another controller, replacing the one agent.yaml "
                         "names");
  auto values = flags::ParseMixed(set, words);
  if (!values) return 2;
  if (values->size() > 1) {
    out.Error(kEnrolUsage);
    return 2;
  }
  std::string token = values->empty() ? ReadToken(env.in, out) : (*values)[0];
  if (!values->empty() && !token.empty()) {
    // Older scripts pass the token as a word; it still works, but every
    // user of the machine can read it in the process list meanwhile.
    out.Error(
        "tavrik: a join token given on the command line can be read by every user of this "
        "machine while tavrik runs — give it on standard input instead (tavrik enrol … < "
        "token-file), and mint a new one if others use this machine\n");
  }
  if (token.empty()) {
    out.Error(kEnrolUsage);
    return 2;
  }
  const std::string agent_yaml = file::JoinPath(*config_dir, "agent.yaml");
  bool written = false;
  // The file as this run found it, put back byte for byte should the
  // enrolment fail.
  const errors::Result<std::string> before = file::ReadFile(agent_yaml);

  if (controller->empty() && NamedController(agent_yaml).controller.empty()) {
    out.Error(fmt::format(
        "tavrik: {} names no controller — name it here: tavrik enrol -controller "
        "https://host:{} < token-file\n",
        agent_yaml, kControllerPort));
    return 2;
  }
  if (!controller->empty()) {
    auto address = ControllerURL(*controller);
    if (!address) {
      out.Error(fmt::format("tavrik: -controller {}\n", address.error().message()));
      return 2;
    }
    const Named named = NamedController(agent_yaml);
    if (named.controller == *address && named.enrolled) {
      out.Print(fmt::format("agent.yaml\talready names {}\n", *address));
    } else if (!named.controller.empty() && named.controller != *address && !*force) {
      out.Error(fmt::format(
          "tavrik: agent.yaml already names {}\n"
          "        moving a machine to {} means revoking it there first; then: tavrik enrol "
          "-controller {} -force < token-file\n",
          named.controller, *address, *address));
      return 1;
    } else {
      if (auto s = NameController(agent_yaml, *address); !s) {
        out.Error(fmt::format("tavrik: writing {}: {}\n", agent_yaml, s.error().message()));
        return 1;
      }
      out.Print(fmt::format("agent.yaml\tmode: enrolled, controller: {}\n", *address));
      written = true;
    }
  }

  config::HandOver kept;
  if (NamedController(agent_yaml).enrolled) {
    if (auto s = config::HandOverKeys(agent_yaml, &kept); !s) {
      out.Error(fmt::format("tavrik: could not hand over state and level: in {}: {}\n", agent_yaml,
                            s.error().message()));
    }
    if (kept.changed) {
      out.Print(fmt::format(
          "agent.yaml\t{} commented out — the controller decides them; tavrik status says what "
          "applies\n",
          HandedOver(kept.state, kept.level)));
    }
  }
  GiveToService(state_path, {agent_yaml});
  if (written && !restart()) {
    out.Error(
        "tavrik: could not restart the agent — restart it yourself, the enrolment is queued and "
        "it will answer when it comes back\n");
  }

  const Asked asked = AskFor(state_path, "enrol", token, "controller", env, out);
  GiveToService(state_path, {});
  // Unanswered, the enrolment is still to come and the file stays as it is
  // for it; answered with anything but an enrolment, it failed.
  if (!asked.answered || CarriedOut("enrol", asked.answer)) return asked.status;
  if (!(written || kept.changed) || !before) return 1;

  if (auto s = config::RewriteAgentYaml(agent_yaml, *before); !s) {
    out.Error(fmt::format(
        "tavrik: could not put {} back: {} — set mode: local there and restart the agent\n",
        agent_yaml, s.error().message()));
    return 1;
  }
  GiveToService(state_path, {agent_yaml});
  const Named now = NamedController(agent_yaml);
  out.Print(fmt::format("agent.yaml\tput back as it was — {}\n",
                        now.enrolled ? "it names " + now.controller + " as before"
                                     : "the machine runs on its own as before"));
  // A restarted agent reads the file again; one not restarted never read the change.
  if (written && !restart()) {
    out.Error(
        "tavrik: could not restart the agent — restart it yourself for the file to be read\n");
  }
  return 1;
}

int CmdLeave(const std::string& state_path, std::span<const std::string> words, const Env& env,
             Output& out, const RestartAgent& restart) {
  flags::Set set("leave", [&out](std::string_view s) { out.Error(s); });
  std::string* config_dir = set.String("config", std::string(kConfigDir), "where agent.yaml is");
  if (!flags::ParseMixed(set, words)) return 2;
  const std::string agent_yaml = file::JoinPath(*config_dir, "agent.yaml");
  if (!NamedController(agent_yaml).enrolled) {
    out.Print("agent.yaml\tmode is not enrolled — nothing to leave\n");
    return 0;
  }

  const std::string machine_yaml = config::MachineFile(state_path);
  config::Machine machine;
  errors::Status read = config::ReadMachine(machine_yaml, &machine);
  if (read) read = CheckDecided(machine_yaml, "state", machine.state, config::kAgentStates);
  if (read) read = CheckDecided(machine_yaml, "level", machine.level, config::kLevels);
  if (!read) {
    out.Error(fmt::format("tavrik: {}\n", read.error().message()));
    return 1;
  }
  const std::string state = machine.state.empty() ? "detect-only" : machine.state;
  if (auto s = config::TakeBackKeys(agent_yaml, state, machine.level); !s) {
    out.Error(fmt::format("tavrik: writing {}: {}\n", agent_yaml, s.error().message()));
    return 1;
  }

  {
    auto channel = CommandChannel::Open(state_path);
    if (!channel) {
      out.Error(fmt::format("tavrik: {}\n", channel.error().message()));
      return 1;
    }
    if (auto s = channel->Leave(); !s) {
      out.Error(fmt::format("tavrik: forgetting the controller: {}\n", s.error().message()));
      return 1;
    }
  }
  if (::unlink(machine_yaml.c_str()) != 0 && errno != ENOENT) {
    out.Error(fmt::format("tavrik: removing {}: {}\n", machine_yaml, std::strerror(errno)));
  }
  out.Print(fmt::format("agent.yaml\tmode: local, state: {}{} — as the controller last set them\n",
                        state, machine.level.empty() ? "" : ", level: " + machine.level));

  const std::string presets = env.root + std::string(kPresetDir) + "/rules";
  const std::string own = file::JoinPath(*config_dir, "rules");
  const int preset_rules = CountYAML(presets);
  const int own_rules = CountYAML(own);
  out.Print(fmt::format(
      "rules\t{} the package's under {}, {} yours under {} — the controller's bundle under {} is "
      "no longer read\n",
      preset_rules, presets, own_rules, own,
      file::JoinPath(file::DirName(state_path), "received")));
  if (preset_rules == 0 && own_rules == 0) {
    out.Error(
        "tavrik: no rules — this machine will read its logs and decide nothing; `tavrik init` "
        "writes the set this binary ships with\n");
  }
  GiveToService(state_path, {agent_yaml});
  if (!restart()) {
    out.Error(
        "tavrik: could not restart the agent — restart it yourself for the file to be read\n");
  }
  out.Print(
      "controller\tthis machine is still listed there: revoke it (Servers → the machine → Revoke) "
      "so nothing waits for it\n");
  return 0;
}

}  // namespace korvantile::tavrik
