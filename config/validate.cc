/*
 * Checks a decoded configuration and collects its faults in one list instead of stopping at the
 * first. Run calls the checks in a fixed order, and some leave notes for later ones: log inputs
 * record their names and the kind of source behind each category, and parsers record their names
 * and capture groups. A check that fails tends to return early or withhold its note, so that one
 * mistake does not set off a chain of messages. The URL helpers at the top are shared by the
 * controller and hook checks.
 */
#include "config/validate.h"

#include "config/validator.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "config/tables.h"
#include "config/values.h"
#include "internal/attrib/format.h"
#include "internal/glob/glob.h"
#include "internal/http/url_host.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::config {
namespace {

using text::Quote;

// Counts occurrences that do not overlap: "aa" is found once in "aaa". `what` must not be empty,
// or the search would step forward by 0 and never end.
size_t CountOf(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, at + what.size()))
    ++n;
  return n;
}

}  // namespace

std::optional<std::string> URLHost(std::string_view url,
                                   std::initializer_list<std::string_view> schemes) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string scheme = text::ToLowerASCII(url.substr(0, colon));
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return std::nullopt;
  return http::URLHost(url);
}

bool IsURLWithHost(std::string_view url, std::initializer_list<std::string_view> schemes) {
  return URLHost(url, schemes).has_value();
}

// No name is looked up: apart from "localhost" in any letter case, only a literal address can be a
// loopback host, and any other name gives false.
bool IsLoopbackHost(std::string_view host) {
  if (text::ToLowerASCII(host) == "localhost") return true;
  auto addr = netaddr::Addr::Parse(host);
  return addr && addr->IsLoopback();
}

bool CarriesSecretsSafely(std::string_view url) {
  if (IsURLWithHost(url, {"https"})) return true;
  const std::optional<std::string> host = URLHost(url, {"http"});
  return host && IsLoopbackHost(*host);
}

// CheckCategorySources has to come after CheckLogInputs, which fills category_sources_; run
// earlier it would find an empty map and report nothing. The final move empties errs_, so a
// Validator serves for one run.
std::vector<Error> Validator::Run() {
  CheckAgent();
  CheckLogInputs();
  CheckCategorySources();
  CheckParsers();
  CheckPolicies();
  CheckRules();
  CheckTrust();
  CheckExemptions();
  CheckReporting();
  CheckPacks();
  CheckHooks();
  return std::move(errs_);
}

// Mode and controller are judged as a pair only for the two known modes; an unknown mode gets the
// one message about the word itself.
void Validator::CheckAgent() {
  const Agent& a = cfg_.agent;
  if (!IsOneOf(kAgentModes, a.mode))
    AddAgent("mode " + Quote(a.mode) + " is not one of: " + ListWords(kAgentModes));
  if (a.mode == "enrolled" && a.controller.empty())
    AddAgent("mode is enrolled but no controller is set");
  if (a.mode == "local" && !a.controller.empty()) {
    AddAgent("a controller is set but mode is local — set mode: enrolled or drop the controller");
  }
  if (!a.controller.empty() && !IsURLWithHost(a.controller, {"https"})) {
    AddAgent("controller " + Quote(a.controller) + " must be an https:// URL");
  }
  if (!IsOneOf(kAgentStates, a.state)) {
    // The state carries its own file and line, so the fault points at where it was set.
    Add(a.state_file, a.state_line,
        "state " + Quote(a.state) + " is not one of: " + ListWords(kAgentStates));
  }
  if (!IsOneOf(kLevels, a.level)) {
    AddAgent("level " + Quote(a.level) + " is not one of: " + ListWords(kLevels) +
             " (instant: the first hit; strict: half the hits; lenient: twice)");
  }
  if (!a.log_file.empty() && !a.log_file.starts_with("/")) {
    AddAgent("log_file " + Quote(a.log_file) + " must be absolute");
  }
}

void Validator::CheckLogInputs() {
  for (const LogInput& in : cfg_.agent.log_inputs) CheckLogInput(in);
}

// Returns which kind of source the input has, even when its path or unit is faulty, so that the
// caller can go on checking the rest. kNone means that both or neither were set, and no single
// source can be named.
Validator::InputKind Validator::CheckInputSource(const LogInput& in) {
  if (!in.path.empty() && !in.unit.empty()) {
    AddLogs("log input " + in.Name() + " sets both path and unit — exactly one");
    return InputKind::kNone;
  }
  if (!in.path.empty()) {
    const std::string q = Quote(in.path);
    if (!in.path.starts_with("/")) AddLogs("log input path " + q + " must be absolute");
    if (auto st = glob::Validate(GlobOf(in.path)); !st) {
      AddLogs("log input path " + q + " is not a valid pattern: " + st.error().message());
    }
    // The pattern for the target is tried only when the placeholder occurs exactly once;
    // "/srv/{target}/{target}.log" counts 2 and gets the message about repetition instead.
    size_t targets = CountOf(in.path, kTargetPlaceholder);
    if (targets > 1) {
      AddLogs("log input path " + q + " names {target} twice — once says what the file is about");
    } else if (targets == 1) {
      if (auto re = TargetRegexp(in.path); !re)
        AddLogs("log input path " + q + ": " + re.error().message());
    }
    return InputKind::kFile;
  }
  if (!in.unit.empty()) {
    if (!IsJournalUnit(in.unit)) {
      AddLogs("log input unit " + Quote(in.unit) + " does not look like a systemd unit");
    }
    return InputKind::kJournal;
  }
  AddLogs("a log input needs a path or a unit");
  return InputKind::kNone;
}

// Checks one input from its source to its category. An attribution log leaves halfway, and only an
// input with a well-formed category reaches the bookkeeping at the end.
void Validator::CheckLogInput(const LogInput& in) {
  const InputKind kind = CheckInputSource(in);
  const std::string name = in.Name();
  // insert() gives false when an earlier input has the same name, so the fault falls on the second
  // one. Inputs without a single source are not entered and cannot count as duplicates.
  if (kind != InputKind::kNone && !input_names_.insert(name).second) {
    AddLogs("log input " + name + " is declared twice — every line would count twice");
  }
  for (uint16_t port : in.ports) {
    if (port == 0) AddLogs("log input " + name + ": port 0 is not a port");
  }
  if (!in.target.empty()) {
    if (in.path.find(kTargetPlaceholder) != std::string::npos) {
      AddLogs("log input " + name + " sets target: " + Quote(in.target) +
              " but its path already names {target} — one or the other");
    }
    if (in.target.find_first_of(" \t/{}*?") != std::string::npos) {
      AddLogs("log input " + name + ": target " + Quote(in.target) +
              " is not a name (a domain, a site — no spaces, no slashes, no patterns)");
    }
  }
  if (in.IsAttribution()) {
    if (!in.category.empty()) {
      AddLogs("log input " + name + " is an attribution log (attribution:) and sets log: " +
              Quote(in.category) + " — no parser reads it, leave log: out");
    }
    if (!in.unit.empty()) {
      AddLogs("log input " + name +
              ": an attribution log is a file the web server writes, not a journald unit");
    }
    if (auto f = attrib::ParseFormat(in.attribution); !f) {
      AddLogs("log input " + name + ": attribution: " + f.error().message());
    }
    // Returning here keeps attribution logs out of category_sources_ and spares them the demand
    // for a category below.
    return;
  }
  if (in.category.empty()) {
    AddLogs("log input " + name + " says not which log it is (log: http, ssh, mail…)");
    return;
  }
  if (!IsName(in.category)) {
    AddLogs("log input log " + Quote(in.category) +
            " must be lower-case letters, digits and dashes");
    // A malformed category is not recorded, so CheckCategorySources does not report it a second
    // time.
    return;
  }
  // The first use of a category creates its entry with both flags false. `first` stands for a file
  // and `second` for a journal unit: http read from a log file and again from nginx.service sets
  // both.
  auto& sources = category_sources_[in.category];
  if (kind == InputKind::kFile) sources.first = true;
  if (kind == InputKind::kJournal) sources.second = true;
}

// Gives one fault for a category however many inputs feed it. Several files, or several units,
// under one category are accepted; only the mix of the two is refused.
void Validator::CheckCategorySources() {
  for (const auto& [category, sources] : category_sources_) {
    if (sources.first && sources.second) {
      AddLogs("category " + Quote(category) +
              " is read from both a file and a journald unit — the same lines would count twice; "
              "pick one source");
    }
  }
}

void Validator::CheckParsers() {
  for (const auto& p : cfg_.parsers) CheckParser(*p);
}

void Validator::CheckParser(const Parser& p) {
  const std::string q = Quote(p.name);
  // Inline parsers skip the name rules, since a name such as "web#1" holds a "#" that IsName
  // refuses.
  if (!p.inline_) {
    if (p.name.empty()) {
      Add(p.file, p.line, "this parser has no name — the \"parser\" key is required");
    } else if (!IsName(p.name)) {
      Add(p.file, p.line, "parser name " + q + " must be lower-case letters, digits and dashes");
    }
  }
  // The first parser of a name keeps its place and later ones are reported against its file. The
  // map holds pointers to the configuration's own parsers, so the configuration must outlive it.
  // Empty names are not entered, so two nameless parsers are not called duplicates.
  if (auto it = parsers_by_name_.find(p.name); it != parsers_by_name_.end()) {
    Add(p.file, p.line, "parser " + q + " is already defined in " + it->second->file);
  } else if (!p.name.empty()) {
    parsers_by_name_.emplace(p.name, &p);
  }
  if (p.category.empty()) {
    // Only the inline parser numbered 1 speaks for its rule; "web#2" without a category stays
    // silent, which keeps the fault to one per rule. Dropping the last two characters turns
    // "web#1" back into "web".
    if (p.inline_ && p.name.ends_with("#1")) {
      Add(p.file, p.line,
          "rule " + Quote(p.name.substr(0, p.name.size() - 2)) +
              " writes patterns in its match but has no log — say which log lines they read (log: "
              "ssh, http…)");
    } else if (!p.inline_) {
      Add(p.file, p.line, "parser " + q + " has no category");
    }
  } else if (!IsName(p.category)) {
    Add(p.file, p.line,
        "category " + Quote(p.category) + " must be lower-case letters, digits and dashes");
  }
  CheckPrefilter(p);
  // The capture groups found in the regex are handed on, so that time_field can be checked against
  // them.
  CheckTime(p, CheckExpression(p));
}

void Validator::CheckPrefilter(const Parser& p) {
  const std::string q = Quote(p.name);
  const bool one = !p.prefilter.empty();
  const bool any = !p.prefilter_any.empty();
  if (!one && !any) {
    Add(p.file, p.line,
        "parser " + q +
            " has no prefilter — a literal prefilter (or prefilter_any for a list) is mandatory");
  } else if (one && any) {
    Add(p.file, p.line, "parser " + q + " sets both prefilter and prefilter_any — exactly one");
  } else if (any) {
    for (const std::string& token : p.prefilter_any) {
      // A token of blanks alone counts as empty. The loop stops at the first one, so a list with
      // several still gives one fault.
      if (text::TrimSpace(token).empty()) {
        Add(p.file, p.line, "parser " + q + ": prefilter_any holds an empty token");
        break;
      }
    }
  }
}

// Compiles the regex and returns its group names by group number, or nothing if it is absent or
// does not compile. Unnamed groups keep an empty string: (?P<ip>\S+) (\d+) gives "", "ip", "".
std::optional<std::vector<std::string>> Validator::CheckExpression(const Parser& p) {
  const std::string q = Quote(p.name);
  if (p.pattern.empty()) {
    Add(p.file, p.line, "parser " + q + " has no regex");
    return std::nullopt;
  }
  RE2::Options opts;
  // RE2 logs compile errors by default; here the fault goes into the list instead.
  opts.set_log_errors(false);
  RE2 re(p.pattern, opts);
  if (!re.ok()) {
    Add(p.file, p.line, "parser " + q + ": regex does not compile: " + re.error());
    return std::nullopt;
  }
  // RE2 does not count group 0, the whole match, so one slot more is needed for the group numbers
  // to serve as indexes.
  std::vector<std::string> groups(re.NumberOfCapturingGroups() + 1);
  for (const auto& [index, name] : re.CapturingGroupNames()) groups[index] = name;
  if (!p.name.empty()) capture_groups_[p.name] = groups;
  return groups;
}

// Both time keys must be set or neither; with only one set there is nothing further to compare.
void Validator::CheckTime(const Parser& p, const std::optional<std::vector<std::string>>& groups) {
  const std::string q = Quote(p.name);
  const bool field = !p.time_field.empty();
  const bool format = !p.time_format.empty();
  if (field && !format) Add(p.file, p.line, "parser " + q + " sets time_field but no time_format");
  if (format && !field) Add(p.file, p.line, "parser " + q + " sets time_format but no time_field");
  if (!field || !format) return;
  // Without groups the regex has already been reported, so the field is not judged. The search
  // starts after slot 0, which always exists, and time_field is not empty here, so it cannot match
  // an unnamed group.
  if (groups && std::find(groups->begin() + 1, groups->end(), p.time_field) == groups->end()) {
    Add(p.file, p.line,
        "parser " + q + ": time_field " + Quote(p.time_field) +
            " is not a capture group of its regex");
  }
  if (auto layout = TimeLayout(p.time_format); !layout) {
    Add(p.file, p.line, "parser " + q + ": " + layout.error().message());
  }
}

// `kind` serves both as the noun and as the YAML key in the message: "policy" gives: this policy
// has no name — the "policy" key is required.
void Validator::CheckName(std::string_view kind, const std::string& file, int line,
                          const std::string& name) {
  if (name.empty()) {
    AddMissing(file, line,
               "this " + std::string(kind) + " has no name — the \"" + std::string(kind) +
                   "\" key is required");
  } else if (!IsName(name)) {
    Add(file, line,
        std::string(kind) + " name " + Quote(name) +
            " must be lower-case letters, digits and dashes");
  }
}

void Validator::CheckExemptions() {
  for (const auto& e : cfg_.exemptions) CheckExemption(*e);
}

void Validator::CheckExemption(const Exemption& e) {
  // Each test adds 0 or 1, so an entry with both ip and range gives 2 and one with no subject
  // gives 0. Either way the values are left unread, since it is unclear what the entry is about.
  const int set = !e.ip.empty() + !e.range.empty() + !e.asn.empty() + !e.country.empty();
  if (set != 1) {
    Add(e.file, e.line, "an exemption sets exactly one of: ip, range, asn, country");
    return;
  }
  if (!e.ip.empty() && !netaddr::Addr::Parse(e.ip))
    Add(e.file, e.line, "invalid ip " + Quote(e.ip));
  if (!e.range.empty() && !netaddr::Prefix::Parse(e.range)) {
    Add(e.file, e.line, "invalid range " + Quote(e.range) + " (write CIDR, e.g. 198.51.100.0/24)");
  }
  // FullMatch ties the pattern to both ends of the text, so no anchors are written. The letters
  // may be in either case here, while the country below must be in capitals: "as3215" passes and
  // "fr" does not.
  if (!e.asn.empty() && !RE2::FullMatch(e.asn, R"([Aa][Ss]\d+)")) {
    Add(e.file, e.line, "invalid asn " + Quote(e.asn) + " (write e.g. AS3215)");
  }
  if (!e.country.empty() && !RE2::FullMatch(e.country, "[A-Z]{2}")) {
    Add(e.file, e.line,
        "invalid country " + Quote(e.country) + " (write a two-letter code, e.g. FR)");
  }
  // Only the form is checked; a time already past is no fault here.
  if (!e.until.empty() && !timefmt::ParseRFC3339Seconds(e.until)) {
    Add(e.file, e.line,
        "until " + Quote(e.until) + " is not an RFC3339 time (write e.g. 2026-08-14T18:00:00Z)");
  }
  // There is no early stop, so each empty entry adds a fault of its own.
  for (const std::string& p : e.only_paths) {
    if (p.empty()) Add(e.file, e.line, "only_paths contains an empty entry");
  }
}

void Validator::CheckHooks() {
  for (const Hook& h : cfg_.agent.hooks) {
    // Unlike the controller, a hook may use plain http. An empty url has no colon and is refused
    // too.
    if (!IsURLWithHost(h.url, {"http", "https"}))
      AddAgent("hook url " + Quote(h.url) + " is not an http(s) URL");
  }
}

// Each call builds a new Validator, so that names and categories noted for one configuration
// cannot count against the next.
std::vector<Error> Validate(Config& cfg, const std::set<std::string>& undecoded) {
  return Validator(cfg, undecoded).Run();
}

}  // namespace korvantile::config
