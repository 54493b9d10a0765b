#include "config/load.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/tables.h"
#include "config/validate.h"
#include "config/values.h"
#include "internal/file/file.h"
#include "internal/glob/glob.h"
#include "internal/text/quote.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/node.h"
#include "internal/yaml/reader.h"

namespace korvantile::config {

// Strict decoding of one configuration file into a record or a list of
// records, as the loader does it: only the first YAML document is decoded,
// every key the record lacks and every value of the wrong kind is a fault
// (each message carrying its own line), and a value type's refusal ends the
// file's decoding as its only fault. A file that holds a second document is
// refused: one entity per file. Stateless; safe on any thread.

struct Decoded {
  int line = 0;  // of the first document's top-level node; 0 when empty or unparsed
  std::vector<std::string> faults;  // messages, each with its line in its text
  std::optional<yaml::Node> root;   // the first document, when it parsed
};

// The reader's message as the loader reports it: without a leading "yaml: ".
std::string RewriteYAMLMsg(std::string_view msg);

// The decoder's faults as the loader reports them: the fatal one alone, or
// at most kMaxFileFaults of them and then one line that says how many more
// there were. The texts are moved out of the decoder, never copied, so a
// file of very many faults costs no second copy of them.
std::vector<std::string> TakeFaults(yaml::Decoder& d);

// Reads the first document of `content`; the fault of a second document.
Decoded ReadFirstDocument(yaml::Reader& reader);
// The fault when the reader holds a second document, else nullopt.
std::optional<std::string> SecondDocumentFault(yaml::Reader& reader);

// Decodes the first document into *record; a second document is a fault.
// With take_texts the record may move texts out of the tree it is decoded
// from (yaml::Decoder::take_texts): the caller then reads the returned
// root's keys only.
template <typename T>
Decoded DecodeStrict(std::string_view content, T* record, bool take_texts = false) {
  yaml::Reader reader(content);
  Decoded out = ReadFirstDocument(reader);
  if (!out.root || !out.faults.empty()) return out;
  yaml::Decoder d;
  d.take_texts = take_texts;
  yaml::Decode(*out.root, record, d);
  if (d.failed()) {
    out.faults = TakeFaults(d);
    return out;
  }
  if (auto fault = SecondDocumentFault(reader)) out.faults.push_back(std::move(*fault));
  return out;
}

// Decodes the first document as a list of records into *list (replacing
// it) and gives each item its line; further documents are not looked at.
template <typename T>
Decoded DecodeList(std::string_view content, std::vector<T>* list, std::vector<int>* item_lines) {
  yaml::Reader reader(content);
  Decoded out = ReadFirstDocument(reader);
  if (!out.root || !out.faults.empty()) return out;
  yaml::Decoder d;
  std::vector<T> got;
  yaml::Decode(*out.root, &got, d);
  if (d.failed()) {
    out.faults = TakeFaults(d);
    return out;
  }
  item_lines->clear();
  if (out.root->IsSequence()) {
    for (const yaml::Node& item : out.root->items) item_lines->push_back(item.line);
  }
  item_lines->resize(got.size(), 0);
  *list = std::move(got);
  return out;
}

// Whether a record of type T has a field for `key`: a mapping of that key
// alone, with an empty value, decodes without a fault.
template <typename T>
bool RecordKnowsKey(std::string_view key) {
  yaml::Node map;
  map.kind = yaml::Kind::kMapping;
  yaml::Entry e;
  e.key.value = std::string(key);
  e.key.style = yaml::Style::kDoubleQuoted;  // a key, never null
  map.entries.push_back(std::move(e));
  T probe;
  yaml::Decoder d;
  yaml::Decode(map, &probe, d);
  return !d.failed();
}

namespace {

// Keys of the 0.0.x format, in the order they are looked for.
constexpr std::string_view kOldFormatKeys[] = {"match",    "window",    "thresholds", "pattern",
                                               "category", "report_as", "group_by",   "placement",
                                               "decay",    "log_inputs"};
// The entity directories that enrolment leaves unread in the configuration
// directory.
constexpr std::string_view kLanguageDirs[] = {"rules", "parsers", "policies", "reports", "packs"};

// logs.yaml of the bundle: one key, the list of log inputs.
struct LogsFile {
  std::vector<LogInput> logs;
  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
    yaml::MappingDecoder(node, d).Field("logs", &logs).Run();
  }
};

// A record read from one of the roots, with the root it came from.
template <typename T>
struct Listed {
  std::shared_ptr<T> rec;
  size_t root = 0;
};

// A file found by listing, with its sub-directory under the kind's directory.
struct Found {
  std::string path;
  std::string subdir;
};

// Every text of a node tree that is no key of the secrets record: the
// values, and keys written where none belongs (a key pasted as a key).
void TextsOf(const yaml::Node& n, std::vector<std::string>* out) {
  static constexpr std::string_view kKnown[] = {"abuseipdb", "key", "enabled", "daily_limit"};
  if (n.IsScalar() && !n.value.empty()) out->push_back(n.value);
  for (const yaml::Node& item : n.items) TextsOf(item, out);
  for (const yaml::Entry& e : n.entries) {
    if (std::find(std::begin(kKnown), std::end(kKnown), e.key.value) == std::end(kKnown))
      TextsOf(e.key, out);
    TextsOf(e.value, out);
  }
}

// A fault of secrets.yaml with every text of the file it quotes left out:
// the file holds keys, and a key written in the wrong place must not reach
// a log through its fault.
std::string HideTexts(std::string msg, const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    const std::string quoted = text::Quote(t);
    for (size_t at = msg.find(quoted); at != std::string::npos; at = msg.find(quoted, at))
      msg.replace(at, quoted.size(), "(not shown)");
  }
  return msg;
}

bool IsDirectory(const std::string& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

class Loader {
 public:
  Loader(const std::string& config_dir, const std::string& bundle_dir, std::string_view state,
         const LoadOptions& options)
      : config_dir_(CleanPath(config_dir)), state_(state), state_file_(options.state_file) {
    if (!bundle_dir.empty() && Exists(bundle_dir)) bundle_ = CleanPath(bundle_dir);
    if (!options.preset_dir.empty()) preset_dir_ = CleanPath(options.preset_dir);
  }

  LoadResult Run();

 private:
  void ChooseRoots();
  void CountUnreadLanguageFiles();
  void LoadAgent();
  void LoadBundleLogs();
  void LoadEntities();
  void MakeInlineParsers();
  void LoadSecrets();
  void LoadTrust();
  void LoadFleet();
  void LoadExemptions();
  void ApplyState();

  std::optional<std::string> ReadOptional(const std::string& path);
  template <typename T>
  int DecodeFile(const std::string& path, const std::string& content, T* record);
  template <typename T>
  void LoadListFile(const std::string& path, const std::string& content,
                    std::vector<std::shared_ptr<T>>* dest);
  std::vector<std::string> ListYAML(const std::string& dir);
  std::vector<Found> ListYAMLDeep(const std::string& dir);
  template <typename T>
  void LoadKind(size_t root, std::string_view kind, bool deep, std::vector<Listed<T>>* out);
  template <typename T>
  void LoadEntity(const Found& f, size_t root, std::vector<Listed<T>>* out);
  template <typename T>
  std::vector<std::shared_ptr<T>> LastWins(std::vector<Listed<T>> list, std::string_view kind_word);

  void Fault(std::string file, int line, std::string msg) {
    faults_.Add(std::move(file), line, std::move(msg));
  }
  void FaultOf(const std::string& path, const errors::Error& err) { Fault(path, 0, err.message()); }

  std::string config_dir_;
  std::string bundle_;  // empty: no bundle
  std::string preset_dir_;
  std::string state_;
  std::string state_file_;  // where state_ was read, named by its faults
  std::vector<std::string> roots_;
  bool armed_ = false;  // enrolled, no state yet: rules only record
  Config cfg_;
  Errors faults_;
  std::set<std::string> undecoded_;  // files whose decoding found a fault
};

LoadResult Loader::Run() {
  // Everything under a directory that is not there would be absent, and an
  // empty configuration would pass for a valid one.
  if (!IsDirectory(config_dir_, true)) {
    Fault(config_dir_, 0,
          Exists(config_dir_) ? "the configuration directory is not a directory"
                              : "the configuration directory does not exist");
  }
  if (!bundle_.empty()) CountUnreadLanguageFiles();
  ChooseRoots();
  LoadAgent();
  if (!bundle_.empty()) LoadBundleLogs();
  LoadEntities();
  MakeInlineParsers();
  LoadSecrets();
  LoadTrust();
  if (!bundle_.empty()) LoadFleet();
  LoadExemptions();
  ApplyState();
  ApplyDefaults(cfg_);
  if (armed_) {
    for (auto& r : cfg_.rules) {
      if (r->state == "on") r->state = "detect-only";
    }
    cfg_.AddNote(
        kNotice, cfg_.agent.file, cfg_.agent.line,
        "enrolled and nothing heard from the controller yet — every rule records until it speaks");
  }
  if (!bundle_.empty() && cfg_.agent.level != "standard") {
    cfg_.AddNote(
        kNotice, cfg_.agent.file, cfg_.agent.line,
        "level " + cfg_.agent.level +
            " applies to the local files only — enrolled, the controller's declaration sets this "
            "machine's level");
    cfg_.agent.level = "standard";
  }
  for (Error& e : Validate(cfg_, undecoded_)) faults_.list.push_back(std::move(e));
  if (!faults_.empty()) {
    faults_.Sort();
    return std::unexpected(std::move(faults_));
  }
  return std::move(cfg_);
}

void Loader::ChooseRoots() {
  if (!bundle_.empty()) {
    roots_ = {bundle_};
  } else if (!preset_dir_.empty() && preset_dir_ != config_dir_ && IsDirectory(preset_dir_, true)) {
    roots_ = {preset_dir_, config_dir_};
  } else {
    roots_ = {config_dir_};
  }
}

void Loader::CountUnreadLanguageFiles() {
  size_t n = 0;
  for (std::string_view kind : kLanguageDirs) {
    auto files = glob::ListDir(JoinPath(config_dir_, kind), "*.yaml");
    if (files) n += files->size();
  }
  if (n == 0) return;
  cfg_.AddNote(
      kNotice, config_dir_, 0,
      std::to_string(n) +
          " rule file(s) here are NOT read: enrolled, this machine runs only what its controller "
          "assembles for it. To keep them, add them to the controller's library.");
}

std::optional<std::string> Loader::ReadOptional(const std::string& path) {
  auto content = file::ReadFile(path);
  if (content) return std::move(*content);
  if (!content.error().Is(errors::Code::kNotFound)) FaultOf(path, content.error());
  return std::nullopt;
}

template <typename T>
int Loader::DecodeFile(const std::string& path, const std::string& content, T* record) {
  Decoded got = DecodeStrict(content, record);
  if (!got.faults.empty()) undecoded_.insert(path);
  for (std::string& m : got.faults) Fault(path, 0, std::move(m));
  return got.line;
}

template <typename T>
void Loader::LoadListFile(const std::string& path, const std::string& content,
                          std::vector<std::shared_ptr<T>>* dest) {
  std::vector<T> items;
  std::vector<int> lines;
  Decoded got = DecodeList(content, &items, &lines);
  for (std::string& m : got.faults) Fault(path, 0, std::move(m));
  if (!got.faults.empty()) return;
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].SetPos(path, lines[i]);
    dest->push_back(std::make_shared<T>(std::move(items[i])));
  }
}

void Loader::LoadAgent() {
  std::string path = JoinPath(config_dir_, "agent.yaml");
  auto content = ReadOptional(path);
  if (!content) return;
  cfg_.agent.file = path;
  cfg_.agent.line = DecodeFile(path, *content, &cfg_.agent);
  cfg_.agent.logs_file = path;
  cfg_.agent.logs_line = cfg_.agent.line;
}

void Loader::LoadBundleLogs() {
  std::string path = JoinPath(bundle_, "logs.yaml");
  auto content = ReadOptional(path);
  if (!content) return;
  LogsFile logs;
  Decoded got = DecodeStrict(*content, &logs);
  for (std::string& m : got.faults) Fault(path, 0, std::move(m));
  if (!got.faults.empty() || logs.logs.empty()) return;
  cfg_.AddNote(kNotice, path, 0,
               "log inputs come from the controller (" + std::to_string(logs.logs.size()) +
                   "), not agent.yaml");
  cfg_.agent.log_inputs = std::move(logs.logs);
  cfg_.agent.logs_file = path;
  cfg_.agent.logs_line = got.line;
}

std::vector<std::string> Loader::ListYAML(const std::string& dir) {
  std::vector<std::string> out;
  for (std::string_view glob : {"*.yaml", "*.yml"}) {
    auto files = glob::ListDir(dir, glob);
    if (!files) {
      FaultOf(dir, files.error());
      return {};
    }
    out.insert(out.end(), files->begin(), files->end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Found> Loader::ListYAMLDeep(const std::string& dir) {
  std::vector<Found> out;
  for (std::string& p : ListYAML(dir)) out.push_back(Found{std::move(p), ""});
  auto entries = glob::ListDir(dir, "*");
  if (!entries) return out;  // the listing above already said why
  for (const std::string& sub : *entries) {
    std::string name = sub.substr(sub.rfind('/') + 1);
    if (!IsName(name) || !IsDirectory(sub, false)) continue;
    for (std::string& p : ListYAML(sub)) out.push_back(Found{std::move(p), name});
  }
  return out;
}

template <typename T>
void Loader::LoadKind(size_t root, std::string_view kind, bool deep, std::vector<Listed<T>>* out) {
  std::string dir = JoinPath(roots_[root], kind);
  std::vector<Found> files;
  if (deep) {
    files = ListYAMLDeep(dir);
  } else {
    for (std::string& p : ListYAML(dir)) files.push_back(Found{std::move(p), ""});
  }
  for (const Found& f : files) LoadEntity(f, root, out);
}

template <typename T>
void Loader::LoadEntity(const Found& f, size_t root, std::vector<Listed<T>>* out) {
  auto rec = std::make_shared<T>();
  rec->file = f.path;
  if constexpr (requires { rec->dir; }) rec->dir = f.subdir;
  auto content = file::ReadFile(f.path);
  if (!content) {
    FaultOf(f.path, content.error());
    return;
  }
  // Only the keys of the tree are read once it is decoded.
  Decoded got = DecodeStrict(*content, rec.get(), true);
  rec->line = got.line;
  if (!got.faults.empty() && got.root && got.root->IsMapping()) {
    for (const yaml::Entry& e : got.root->entries) {
      const std::string& key = e.key.value;
      bool old = std::find(std::begin(kOldFormatKeys), std::end(kOldFormatKeys), key) !=
                 std::end(kOldFormatKeys);
      // A key of the old format that the record still knows is no sign.
      if (!old || RecordKnowsKey<T>(key)) continue;
      Fault(f.path, got.line,
            "written in the format of the 0.0.x releases (key " + text::Quote(key) +
                ") — run `korvantile-agent -convert` on the tree");
      return;
    }
  }
  if (!got.faults.empty()) undecoded_.insert(f.path);
  for (std::string& m : got.faults) Fault(f.path, 0, std::move(m));
  out->push_back(Listed<T>{std::move(rec), root});
}

void Loader::LoadEntities() {
  std::vector<Listed<Parser>> parsers;
  std::vector<Listed<Rule>> rules;
  std::vector<Listed<Policy>> policies;
  std::vector<Listed<ReportPreset>> reports;
  std::vector<Listed<Pack>> packs;
  for (size_t r = 0; r < roots_.size(); ++r) {
    LoadKind(r, "parsers", true, &parsers);
    LoadKind(r, "rules", true, &rules);
    LoadKind(r, "policies", true, &policies);
    LoadKind(r, "reports", true, &reports);
    LoadKind(r, "packs", false, &packs);
  }
  cfg_.parsers = LastWins(std::move(parsers), "parser");
  cfg_.rules = LastWins(std::move(rules), "rule");
  cfg_.policies = LastWins(std::move(policies), "policy");
  cfg_.reports = LastWins(std::move(reports), "report preset");
  cfg_.packs = LastWins(std::move(packs), "pack");
}

template <typename T>
std::vector<std::shared_ptr<T>> Loader::LastWins(std::vector<Listed<T>> list,
                                                 std::string_view kind_word) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].rec->name.empty()) last[list[i].rec->name] = i;
  }
  std::vector<std::shared_ptr<T>> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const T& rec = *list[i].rec;
    if (!rec.name.empty()) {
      const Listed<T>& winner = list[last[rec.name]];
      if (winner.rec != list[i].rec && winner.root != list[i].root) {
        cfg_.AddNote(kNotice, winner.rec->file, 0,
                     std::string(kind_word) + " " + rec.name + std::string(kReplacesPreset));
        continue;
      }
    }
    out.push_back(std::move(list[i].rec));
  }
  return out;
}

void Loader::MakeInlineParsers() {
  for (const auto& rule : cfg_.rules) {
    int n = 0;
    for (MatchEntry& m : rule->match.items) {
      if (!m.Inline() || !m.parser.empty()) continue;
      m.parser = rule->name + "#" + std::to_string(++n);
      auto p = std::make_shared<Parser>();
      p->file = rule->file;
      p->line = rule->line;
      p->dir = rule->dir;
      p->inline_ = true;
      p->name = m.parser;
      p->category = rule->log;
      p->prefilter = m.prefilter;
      p->prefilter_any = m.prefilter_any;
      p->pattern = m.pattern;
      p->time_field = rule->time_field;
      p->time_format = rule->time_format;
      cfg_.parsers.push_back(std::move(p));
    }
  }
}

void Loader::LoadSecrets() {
  std::string path = JoinPath(config_dir_, "secrets.yaml");
  auto content = ReadOptional(path);
  if (!content) return;
  cfg_.secrets.file = path;
  Decoded got = DecodeStrict(*content, &cfg_.secrets);
  cfg_.secrets.line = got.line;
  std::vector<std::string> texts;
  if (got.root) TextsOf(*got.root, &texts);
  for (std::string& m : got.faults) Fault(path, 0, HideTexts(std::move(m), texts));
}

void Loader::LoadTrust() {
  for (const std::string& root : roots_) {
    std::string path = JoinPath(root, "trust.yaml");
    auto content = ReadOptional(path);
    if (!content) continue;
    cfg_.trust.clear();
    LoadListFile(path, *content, &cfg_.trust);
  }
}

void Loader::LoadFleet() {
  std::string path = JoinPath(bundle_, "fleet.yaml");
  auto content = ReadOptional(path);
  if (content) DecodeFile(path, *content, &cfg_.fleet);
}

void Loader::LoadExemptions() {
  std::vector<std::string> roots;
  if (!bundle_.empty()) roots.push_back(bundle_);
  roots.push_back(config_dir_);
  for (const std::string& root : roots) {
    std::string path = JoinPath(root, "exemptions.yaml");
    if (auto content = ReadOptional(path)) LoadListFile(path, *content, &cfg_.exemptions);
    // A listed file was there a moment ago: failing to read it (a dangling
    // link included) is a fault, never an absent file.
    for (const std::string& listed : ListYAML(JoinPath(root, "exemptions.d"))) {
      auto content = file::ReadFile(listed);
      if (!content) {
        FaultOf(listed, content.error());
        continue;
      }
      LoadListFile(listed, *content, &cfg_.exemptions);
    }
    path = JoinPath(root, "exemptions-cli.yaml");
    if (auto content = ReadOptional(path)) LoadListFile(path, *content, &cfg_.exemptions);
  }
}

void Loader::ApplyState() {
  Agent& a = cfg_.agent;
  if (a.mode == "enrolled" && !a.state.empty()) {
    cfg_.AddNote(kWarning, a.file, a.line,
                 "state: " + a.state +
                     " in agent.yaml does not apply — enrolled, the controller decides this "
                     "machine's state; "
                     "tavrik status says what applies");
  }
  a.state_file = a.file;
  a.state_line = a.line;
  if (!state_.empty()) {
    a.state = state_ == "test" ? "detect-only" : state_;
    a.state_file = state_file_.empty() ? config_dir_ : state_file_;
    a.state_line = 0;
  } else if (a.mode == "enrolled") {
    a.state = "on";
    armed_ = true;
  }
}

}  // namespace

LoadResult Load(const std::string& config_dir, const LoadOptions& options) {
  return LoadEnrolled(config_dir, "", "", options);
}

LoadResult LoadEnrolled(const std::string& config_dir, const std::string& bundle_dir,
                        std::string_view state, const LoadOptions& options) {
  return Loader(config_dir, bundle_dir, state, options).Run();
}

namespace {

void DefaultAgent(Agent& a) {
  if (a.mode.empty()) a.mode = "local";
  if (a.state.empty()) a.state = "on";
  if (a.level.empty()) a.level = "standard";
  if (a.state == "test") a.state = "detect-only";
}

void DefaultRules(Config& cfg) {
  for (auto& r : cfg.rules) {
    if (r->state == "test") r->state = "detect-only";
  }
  if (cfg.agent.state == "detect-only") {
    for (auto& r : cfg.rules) {
      if (r->state.empty() || r->state == "on") r->state = "detect-only";
    }
  }
  for (auto& r : cfg.rules) {
    r->group_by = CanonicalCount(r->group_by);
    if (r->state.empty()) r->state = "on";
    if (r->category.empty()) r->category = r->dir;
  }
}

void DefaultPolicies(Config& cfg) {
  for (auto& p : cfg.policies) {
    if (p->duration_start.empty()) p->duration_start = "application";
    if (p->ports.mode.empty()) p->ports.mode = "all";
  }
}

void DefaultReports(Config& cfg) {
  for (auto& p : cfg.reports) {
    if (p->to.empty()) p->to = "abuseipdb";
    if (p->when.empty()) p->when = "always";
  }
}

}  // namespace

void ApplyDefaults(Config& cfg) {
  DefaultAgent(cfg.agent);
  DefaultRules(cfg);
  DefaultPolicies(cfg);
  DefaultReports(cfg);
}

std::string RewriteYAMLMsg(std::string_view msg) {
  constexpr std::string_view kLead = "yaml: ";
  if (msg.starts_with(kLead)) msg.remove_prefix(kLead.size());
  return std::string(msg);
}

std::vector<std::string> TakeFaults(yaml::Decoder& d) {
  std::vector<std::string> out;
  if (d.fatal) {
    out.push_back(RewriteYAMLMsg(d.fatal->message()));
    return out;
  }
  out = std::move(d.faults);
  if (out.size() > kMaxFileFaults) {
    const size_t more = out.size() - kMaxFileFaults;
    out.resize(kMaxFileFaults);
    out.shrink_to_fit();
    out.push_back("and " + std::to_string(more) + " more faults in this file, not listed");
  }
  for (std::string& m : out) {
    if (m.starts_with("yaml: ")) m.erase(0, 6);
  }
  return out;
}

Decoded ReadFirstDocument(yaml::Reader& reader) {
  Decoded out;
  auto first = reader.Next();
  if (!first) {
    out.faults.push_back(RewriteYAMLMsg(first.error().message()));
    return out;
  }
  if (!first->has_value()) return out;
  out.root = std::move(**first);
  if (!out.root->IsNull()) out.line = out.root->line;
  return out;
}

std::optional<std::string> SecondDocumentFault(yaml::Reader& reader) {
  auto second = reader.Next();
  int line = 0;
  if (second) {
    if (!second->has_value()) return std::nullopt;
    line = reader.document_line();
  }
  return "line " + std::to_string(line) +
         ": one entity per file — a second YAML document is not allowed";
}

}  // namespace korvantile::config
