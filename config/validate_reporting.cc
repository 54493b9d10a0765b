/*
 * Checks everything that decides whether and how offenders are reported: the presets, what each
 * rule reports as, the mode of the secrets file, and the provider settings. CheckReporting drives
 * it in a fixed order, because the preset checks fill presets_by_name_ and the rule checks then
 * look names up there. Mistakes in the configuration become faults through Add or AddAgent, while
 * conditions that merely leave reporting idle or the secrets file exposed become notes on cfg_.
 * The rule checks also read capture_groups_, so the parsers must have been handled before this
 * runs.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "config/tables.h"
#include "config/validator.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"

namespace korvantile::config {
namespace {

using text::Quote;

// The longest brief, in characters.
constexpr size_t kMaxBrief = 100;

// The fields every rule offers a report, whatever its parsers capture.
constexpr std::string_view kStampedFields[] = {"src_port", "host"};

// The characters of UTF-8 text: every byte that does not continue a
// character starts one.
size_t CountChars(std::string_view s) {
  // Continuation bytes have the top bits 10, so they are not counted: "é" is 0xC3 0xA9, of which
  // only 0xC3 counts, giving 1.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The preset that rules report through when no file defines "default".
std::shared_ptr<ReportPreset> BuiltInReportPreset() {
  auto p = std::make_shared<ReportPreset>();
  p->file = std::string(kBuiltInReportFile);
  p->name = "default";
  p->to = "abuseipdb";
  p->when = "always";
  p->categories = {"hacking"};
  p->says = "Repeated abusive requests, blocked automatically";
  return p;
}

}  // namespace

void Validator::CheckReporting() {
  for (const auto& p : cfg_.reports) CheckPresetText(*p);
  // This has to wait until the files' presets are in the map, or a user's own "default" would be
  // shadowed. It also sits between the two loops because push_back may move the vector's elements.
  // The map's raw pointers survive that, since they point at the presets and not at the vector's
  // slots.
  if (!presets_by_name_.contains("default")) {
    cfg_.reports.push_back(BuiltInReportPreset());
    presets_by_name_.emplace("default", cfg_.reports.back().get());
  }
  for (const auto& p : cfg_.reports) CheckPresetWords(*p);
  for (const auto& r : cfg_.rules) CheckRuleReport(*r);
  CheckSecretsMode();
  CheckProvider();
}

// Covers the faults that only a preset written in a file can have, and records the preset by name.
// The built-in preset is added after this pass and so never goes through it.
void Validator::CheckPresetText(const ReportPreset& p) {
  const std::string q = Quote(p.name);
  auto add = [&](std::string msg) { Add(p.file, p.line, std::move(msg)); };
  if (p.name.empty()) {
    add("a report preset has no name");
  } else if (p.name == "none") {
    add("report preset " + q +
        ": the name is taken — report: none on a rule means it is never reported");
  } else if (!IsName(p.name)) {
    add("report preset " + q + " must be lower-case letters, digits and dashes");
  }
  // The first definition stays in the map, so rules that report as this name are checked against
  // that one.
  if (auto it = presets_by_name_.find(p.name); it != presets_by_name_.end()) {
    add("report preset " + q + " is already defined in " + it->second->file);
  } else if (!p.name.empty()) {
    presets_by_name_.emplace(p.name, &p);
  }
  if (p.categories.empty())
    add("report preset " + q + " names no categories — a provider refuses a report without one");
  if (text::TrimSpace(p.says).empty()) {
    add("report preset " + q +
        " says nothing — a report with no description is noise to whoever reads it");
  }
  // An empty brief passes, and surrounding blanks count neither as line breaks nor towards the
  // limit.
  const std::string_view brief = text::TrimSpace(p.brief);
  if (brief.find_first_of("\n\r") != std::string_view::npos || CountChars(brief) > kMaxBrief) {
    add("report preset " + q +
        ": brief is the few words a provider's comment opens with, one line of at most " +
        std::to_string(kMaxBrief) + " characters — the explanation goes in says");
  }
}

void Validator::CheckPresetWords(const ReportPreset& p) {
  const std::string q = Quote(p.name);
  if (!IsOneOf(kReportTargets, p.to)) {
    Add(p.file, p.line,
        "report preset " + q + ": to " + Quote(p.to) +
            " — the destinations are: " + ListWords(kReportTargets));
  }
  if (!IsOneOf(kReportWhens, p.when))
    Add(p.file, p.line,
        "report preset " + q + ": when " + Quote(p.when) + " — always or repeat-only");
}

void Validator::CheckRuleReport(const Rule& r) {
  const std::string name = r.ReportName();
  // "none" switches reporting off for the rule, so it must return before the lookup, which would
  // otherwise call it an unknown preset.
  if (name == "none") return;
  auto it = presets_by_name_.find(name);
  if (it == presets_by_name_.end()) {
    Add(r.file, r.line,
        "rule " + Quote(r.name) + " reports as " + Quote(r.report) +
            ", which is not a report preset");
    return;
  }
  // Collects the fields from all the rule's parsers together: a field counts as offered if at
  // least one of them captures it, even when the others do not.
  std::set<std::string_view> offered(std::begin(kStampedFields), std::end(kStampedFields));
  for (const MatchEntry& m : r.match) {
    auto groups = capture_groups_.find(m.parser);
    // A parser with no recorded groups adds no fields here.
    if (groups == capture_groups_.end()) continue;
    for (const std::string& g : groups->second) {
      if (!g.empty()) offered.insert(g);
    }
  }
  const ReportPreset& p = *it->second;
  for (const std::string& field : p.include) {
    if (offered.contains(field)) continue;
    Add(p.file, p.line,
        "report preset " + Quote(p.name) + " includes field " + Quote(field) + ", which rule " +
            Quote(r.name) + " never captures — nothing would be emitted for it");
  }
}

void Validator::CheckSecretsMode() {
  const Secrets& s = cfg_.secrets;
  struct stat st {};
  // No file configured, or one that stat cannot read, gives no note from this check.
  if (s.file.empty() || ::stat(s.file.c_str(), &st) != 0) return;
  const unsigned mode = st.st_mode & 0777;
  // Tests the group and other bits: 0640 & 077 is 040, so a notice follows, while 0600 gives 0 and
  // stays silent.
  if ((mode & 077) == 0) return;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", mode);
  cfg_.AddNote(kNotice, s.file, 0,
               "readable by other users (mode " + std::string(octal) + ") — chmod 600 it");
}

void Validator::CheckProvider() {
  const Reporting& rep = cfg_.agent.reporting;
  const Secrets& s = cfg_.secrets;
  // Comes before the provider test, so a bad endpoint is a fault even while reporting is off.
  CheckEndpoint(rep.endpoint);
  if (rep.provider.empty()) {
    if (!s.abuseipdb.key.empty()) {
      cfg_.AddNote(kNotice, s.file, s.line,
                   "a provider key is here but reporting is off — set reporting.provider in "
                   "agent.yaml when you want it");
    }
    return;
  }
  // An unknown provider ends the check here, so the warnings below are given only for a provider
  // that can be used.
  if (!IsOneOf(kReportProviders, rep.provider)) {
    AddAgent("reporting provider " + Quote(rep.provider) +
             " is not one of: " + ListWords(kReportProviders));
    return;
  }
  const Agent& a = cfg_.agent;
  if (s.abuseipdb.key.empty()) {
    cfg_.AddNote(kWarning, a.file, a.line,
                 "REPORTING IS ON BUT THERE IS NO " + text::ToUpperASCII(rep.provider) +
                     " KEY in secrets.yaml — not one offender will be submitted");
  }
  if (!s.abuseipdb.daily_limit.Set()) {
    cfg_.AddNote(kWarning, a.file, a.line,
                 "REPORTING IS ON BUT NO daily_limit IS SET for " + rep.provider +
                     " — nothing will be submitted, because an agent that does not know the "
                     "allowance cannot stop at it, and guessing means hammering somebody else's "
                     "API");
  }
  // A rule whose state is "off" does not count, even if it names a ban policy.
  const bool bans = std::any_of(cfg_.rules.begin(), cfg_.rules.end(),
                                [](const auto& r) { return !r->ban.empty() && r->state != "off"; });
  if (!bans) {
    cfg_.AddNote(kWarning, a.file, a.line,
                 "reporting is on but no rule bans — nothing would ever be submitted");
  }
}

void Validator::CheckEndpoint(const std::string& endpoint) {
  if (endpoint.empty()) return;
  if (CarriesSecretsSafely(endpoint)) return;
  AddAgent("reporting endpoint " + Quote(endpoint) +
           " must be an https:// URL (http only to this machine's loopback) — the provider key "
           "goes with every report");
}

}  // namespace korvantile::config
