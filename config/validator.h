// Validator is one validation pass over a loaded configuration, shared by
// the files of its sections: it runs the sections in their fixed order and
// holds the tables that a section leaves for the ones after it (log input
// names, category sources, parsers, policies, rules and packs by name, the
// capture groups of each parser). Internal to the package; Validate is the
// entry point.
//
// Contract: Run is called once; it returns every fault in the order found
// and leaves the notes of the pass in the Config (reporting notices and
// warnings), the rules' effective thresholds and their normalised filter
// lists, and the built-in report preset when no preset is named "default".
//
// Not safe to share: one pass runs on the loading thread.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"

namespace korvantile::config {

// The host part of `url` when it reads as scheme://host... with a scheme
// among `schemes` (in any letter case) and a non-empty host; brackets of an
// IPv6 host removed. Blanks and control characters are refused anywhere,
// as no URL holds them.
std::optional<std::string> URLHost(std::string_view url,
                                   std::initializer_list<std::string_view> schemes);
bool IsURLWithHost(std::string_view url, std::initializer_list<std::string_view> schemes);
// Whether `host` (as a URL writes it, brackets removed) names this machine:
// "localhost" or a loopback address.
bool IsLoopbackHost(std::string_view host);
// Whether a credential may go to url: an https URL with a host, or an http
// one to this machine's loopback, where nothing crosses a network.
bool CarriesSecretsSafely(std::string_view url);

class Validator {
 public:
  Validator(Config& cfg, const std::set<std::string>& undecoded)
      : cfg_(cfg), undecoded_(undecoded) {}

  std::vector<Error> Run();

 private:
  enum class InputKind { kNone, kFile, kJournal };

  void Add(const std::string& file, int line, std::string msg) {
    errs_.push_back(Error{file, line, std::move(msg)});
  }
  // A required key that is missing: not reported for a file whose decoding
  // failed, where the missing key is what that fault left behind.
  void AddMissing(const std::string& file, int line, std::string msg) {
    if (!undecoded_.contains(file)) Add(file, line, std::move(msg));
  }
  void AddAgent(std::string msg) { Add(cfg_.agent.file, cfg_.agent.line, std::move(msg)); }
  void AddLogs(std::string msg) { Add(cfg_.agent.logs_file, cfg_.agent.logs_line, std::move(msg)); }

  // Agent settings, log inputs and hooks (validate.cc).
  void CheckAgent();
  void CheckLogInputs();
  void CheckLogInput(const LogInput& in);
  InputKind CheckInputSource(const LogInput& in);
  void CheckCategorySources();
  void CheckHooks();

  // Parsers (validate.cc).
  void CheckParsers();
  void CheckParser(const Parser& p);
  void CheckPrefilter(const Parser& p);
  // Compiles the parser's expression; its group names (whole match first)
  // when it compiled.
  std::optional<std::vector<std::string>> CheckExpression(const Parser& p);
  void CheckTime(const Parser& p, const std::optional<std::vector<std::string>>& groups);
  // The name check of an entity whose name key is its kind word.
  void CheckName(std::string_view kind, const std::string& file, int line, const std::string& name);

  // Policies and rules (validate_rules.cc).
  void CheckPolicies();
  void CheckPolicy(const Policy& p);
  void CheckRules();
  void CheckRule(Rule& r);
  void CheckMatch(const Rule& r);
  // Each entry's within against the rule's threshold windows as written.
  void CheckWithin(const Rule& r);
  void CheckGroupBy(const Rule& r);
  void CheckOrigin(Rule& r);
  void CheckRuleFields(const Rule& r);
  // Whether `parser` compiled and has no capture group named `group`.
  bool LacksGroup(const std::string& parser, std::string_view group) const;

  // Trust entries (validate_trust.cc).
  void CheckTrust();
  void CheckTrustEntry(const TrustEntry& t);

  // Packs (validate_packs.cc).
  void CheckPacks();
  void CheckPack(const Pack& p);

  // Report presets, what rules report as, secrets and the provider
  // (validate_reporting.cc).
  void CheckReporting();
  void CheckPresetText(const ReportPreset& p);
  void CheckPresetWords(const ReportPreset& p);
  void CheckRuleReport(const Rule& r);
  void CheckSecretsMode();
  void CheckProvider();
  void CheckEndpoint(const std::string& endpoint);

  // Exemptions (validate.cc).
  void CheckExemptions();
  void CheckExemption(const Exemption& e);

  Config& cfg_;
  const std::set<std::string>& undecoded_;
  std::vector<Error> errs_;
  std::set<std::string> input_names_;
  std::map<std::string, std::pair<bool, bool>> category_sources_;  // category -> (file, journal)
  std::map<std::string, const Parser*> parsers_by_name_;           // the first of each name
  std::map<std::string, const Policy*> policies_by_name_;          // likewise
  std::map<std::string, const Rule*> rules_by_name_;               // likewise
  std::map<std::string, const Pack*> packs_by_name_;               // likewise
  std::map<std::string, const ReportPreset*> presets_by_name_;     // likewise
  std::map<std::string, std::vector<std::string>>
      capture_groups_;  // parser -> group names, whole match first
};

}  // namespace korvantile::config
