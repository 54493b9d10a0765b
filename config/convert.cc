/*
 * Rewrites an old configuration tree into a new one in today's format. Convert refuses a
 * destination that is the source or lies inside it, then hands both to a Converter, whose Run
 * walks the kinds, the packs, the agent settings and the plain copies. Each converted file is
 * parsed to nodes, the Rewrite methods record edits against its text, and Write puts the result
 * under the destination. Parsers and packs must come before the agent settings, which use the
 * ports and empty pack names gathered on the way. A file that fails becomes a fault and the rest
 * goes on.
 */
#include "config/convert.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/source_edit.h"
#include "config/tables.h"
#include "config/values.h"
#include "internal/file/file.h"
#include "internal/text/strings.h"
#include "internal/yaml/node.h"
#include "internal/yaml/reader.h"
#include "internal/yaml/writer.h"

namespace korvantile::config {
namespace {

// The entity kinds whose directories keep their layout, in the order converted.
constexpr std::string_view kKinds[] = {"parsers", "rules", "policies", "reports"};
// Files of an unchanged format, copied when they exist.
constexpr std::string_view kSingleFiles[] = {"trust.yaml", "exemptions.yaml", "exemptions-cli.yaml",
                                             "secrets.yaml", "controller.yaml"};
// Permission bits of what is written, before the source's narrow them:
// plain configuration, files whose hook or controller addresses may carry
// tokens, and files of keys.
constexpr mode_t kPlainMode = 0644;
constexpr mode_t kSettingsMode = 0640;
constexpr mode_t kCredentialMode = 0600;
// The values of an old rule's `report` that said when, not which preset.
constexpr std::string_view kOldReportWords[] = {"always", "repeat-only", "never"};

// The first four values must keep the order of kKinds: Run and ConvertPack cast an index into that
// array straight to a Kind, so index 1, "rules", becomes kRule. Reordering one alone would apply
// the wrong rewrites.
enum class Kind { kParser, kRule, kPolicy, kReport, kAgent, kDeclaration };

// Device and inode together identify a directory however its path is spelled or linked.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
};

// Follows symbolic links. A path that cannot be examined gives nullopt, which equals no DirId, so
// callers compare the result without testing it first.
std::optional<DirId> IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// With follow false a link to a directory does not count as one, which keeps List and Run from
// entering linked sub-directories.
bool IsDir(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

bool IsYAMLName(std::string_view name) { return name.ends_with(".yaml") || name.ends_with(".yml"); }

// Works on the text alone: "a/b" gives "a", "/a" gives "/" and a bare name gives ".". Both "/" and
// "." are their own parent, which is what stops the upward loops.
std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path comes back.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The real path of `path`, or of its deepest ancestor that exists.
std::string RealOrAncestor(std::string path) {
  // For /srv/new/tree with only /srv present, two steps up reach /srv, whose real path is
  // returned. This lets Convert judge a destination before it exists.
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
    std::string up = Parent(path);
    if (up == path) return path;
    path = up;
  }
}

// Whether the directory `dir` (which exists) is `tree` or lies inside it,
// walking up from its real path and comparing by device and inode.
bool WithinTree(const std::string& dir, const DirId& tree) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return false;
  // Comparing identities instead of path prefixes keeps /etc/app-new from counting as inside
  // /etc/app. The walk ends at "/" because realpath gives an absolute path.
  for (std::string p = buf;; p = Parent(p)) {
    if (IdOf(p) == tree) return true;
    if (p == "/") return false;
  }
}

// mkdir -p with mode 0755 for every directory made.
errors::Status MakeDirs(const std::string& path) {
  if (IsDir(path, true)) return {};
  const std::string up = Parent(path);
  if (up != path) {
    // Parents come first, since mkdir makes a single level.
    if (auto st = MakeDirs(up); !st) return st;
  }
  if (::mkdir(path.c_str(), 0755) == 0) return {};
  // Something other than a directory in the way is turned into ENOTDIR, so that the next line does
  // not take it for success.
  const int err = errno == EEXIST && !IsDir(path, true) ? ENOTDIR : errno;
  if (err == EEXIST) return {};  // made by someone else meanwhile
  return std::unexpected(errors::Error::FromErrno("mkdir " + path, err));
}

// The scalar value of `key` in `map`, or empty.
std::string ScalarOf(const yaml::Node& map, std::string_view key) {
  // A missing key and a list or mapping both give empty, so callers treat a value of the wrong
  // shape as not set.
  const yaml::Node* n = map.Find(key);
  return n && n->IsScalar() ? n->value : "";
}

// The index of the first entry of `key` in `map`, or -1.
int IndexOf(const yaml::Node& map, std::string_view key, size_t from = 0) {
  for (size_t i = from; i < map.entries.size(); ++i) {
    if (map.entries[i].key.IsScalar() && map.entries[i].key.value == key)
      return static_cast<int>(i);
  }
  return -1;
}

// A value as the notes write it: a scalar unchanged, a list in square
// brackets with its items joined by `sep`.
std::string FlowText(const yaml::Node& n, std::string_view sep) {
  // Meant for people to read: nothing is quoted, so the result need not parse again. With a space
  // as sep, the list 22, 80 becomes [22 80], and nested lists use the same separator.
  if (n.IsScalar()) return n.value;
  std::string out = n.IsSequence() ? "[" : "{";
  if (n.IsSequence()) {
    for (size_t i = 0; i < n.items.size(); ++i)
      out += (i ? std::string(sep) : "") + FlowText(n.items[i], sep);
  } else {
    for (size_t i = 0; i < n.entries.size(); ++i) {
      out += (i ? std::string(sep) : "") + FlowText(n.entries[i].key, sep) + ": " +
             FlowText(n.entries[i].value, sep);
    }
  }
  return out + (n.IsSequence() ? "]" : "}");
}

// A value as YAML text on one line: scalars quoted where they must be.
std::string FlowYAML(const yaml::Node& n) {
  // Unlike FlowText, this goes back into the file as a value, so a scalar that YAML would misread
  // must be quoted.
  if (n.IsScalar()) return yaml::QuoteIfNeeded(n.value);
  std::string out = "[";
  for (size_t i = 0; i < n.items.size(); ++i) out += (i ? ", " : "") + FlowYAML(n.items[i]);
  return out + "]";
}

// The ports of an old parser: a list of whole numbers 1..65535 (or one).
std::optional<std::vector<int>> ReadPorts(const yaml::Node& n) {
  std::vector<const yaml::Node*> items;
  if (n.IsScalar()) {
    items.push_back(&n);
  } else if (n.IsSequence()) {
    for (const yaml::Node& i : n.items) items.push_back(&i);
  } else {
    return std::nullopt;
  }
  std::vector<int> out;
  for (const yaml::Node* i : items) {
    // At most five digits get through, so std::stoi cannot overflow; 70000 passes here and is
    // refused by the range test below. One bad item rejects the whole list.
    if (!i->IsScalar() || i->value.empty() || i->value.size() > 5 ||
        i->value.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    int port = std::stoi(i->value);
    if (port < 1 || port > 65535) return std::nullopt;
    out.push_back(port);
  }
  return out;
}

// Tests for digits with no range, so 0 and 99999 pass. RewritePolicy uses it to tell port numbers
// from words such as "service".
bool IsWholeNumber(const yaml::Node& n) {
  return n.IsScalar() && !n.value.empty() &&
         n.value.find_first_not_of("0123456789") == std::string::npos;
}

// Holds the state of one conversion and is good for one Run, which moves the result out at the
// end. Paths called to_rel are relative to dst_, and all files are written through Write.
class Converter {
 public:
  Converter(std::string src, std::string dst, DirId src_id)
      : src_(std::move(src)), dst_(std::move(dst)), src_id_(src_id) {}

  Conversion Run();

 private:
  // The ".yaml" and ".yml" files of dir in path order, then those of each
  // sub-directory one level down (when `deep`) in name order; each with its
  // sub-directory's name.
  std::vector<std::pair<std::string, std::string>> List(const std::string& dir, bool deep);
  void ConvertKind(std::string_view kind, Kind k);
  void ConvertPack(const std::string& name);
  void ConvertFile(const std::string& from, const std::string& to_rel, Kind k);
  void Copy(const std::string& from, const std::string& to_rel, mode_t mode);
  void Write(const std::string& to_rel, std::string_view data, mode_t mode, mode_t source_mode);
  void Fault(const std::string& file, std::string msg) { out_.faults.Add(file, 0, std::move(msg)); }

  // The rewrites of one kind on the top mapping; notes name `from`.
  void RewriteParser(const yaml::Node& m, SourceEdit& ed);
  void RewriteRule(const std::string& from, const yaml::Node& m, SourceEdit& ed);
  void RewriteLevels(const std::string& from, const std::string& rule, const yaml::Entry& e,
                     SourceEdit& ed);
  void RewritePolicy(const std::string& from, const yaml::Node& m, SourceEdit& ed);
  void RewriteInputs(const yaml::Node& m, SourceEdit& ed, bool add_ports);
  void RewriteDeclaration(const yaml::Node& m, SourceEdit& ed);
  void PortsNote();

  std::string src_, dst_;
  // Identity of the source directory, against which Write checks the directory of each file.
  DirId src_id_;
  Conversion out_;
  // Ports taken from parsers, keyed by log name. The sets merge duplicates and keep ascending
  // order; RewriteInputs puts them into agent.yaml and PortsNote reports them.
  std::map<std::string, std::set<int>> ports_by_log_;
  // Counts parsers whose ports key was removed, including those whose list could not be read or
  // that name no log.
  int dropped_ports_ = 0;
  // Packs found to hold no rule, for which no pack file is written; RewriteDeclaration takes these
  // names out of the packs lists.
  std::set<std::string> empty_packs_;
};

std::vector<std::pair<std::string, std::string>> Converter::List(const std::string& dir,
                                                                 bool deep) {
  std::vector<std::pair<std::string, std::string>> out;
  auto names = file::ListNames(dir);
  // A directory that cannot be listed gives an empty result, so a tree without reports/ converts
  // without a fault.
  if (!names) return out;
  for (const std::string& n : *names) {
    if (IsYAMLName(n)) out.emplace_back(JoinPath(dir, n), "");
  }
  if (!deep) return out;
  for (const std::string& sub : *names) {
    const std::string path = JoinPath(dir, sub);
    if (!IsName(sub) || !IsDir(path, false)) continue;
    auto inner = file::ListNames(path);
    if (!inner) continue;
    for (const std::string& n : *inner) {
      if (IsYAMLName(n)) out.emplace_back(JoinPath(path, n), sub);
    }
  }
  return out;
}

Conversion Converter::Run() {
  // The order of these steps matters. The kind directories and then the packs fill ports_by_log_,
  // and ConvertPack fills empty_packs_; only after both can agent.yaml receive its ports and the
  // declarations lose their empty packs.
  for (size_t i = 0; i < std::size(kKinds); ++i) ConvertKind(kKinds[i], static_cast<Kind>(i));
  const std::string packs = JoinPath(src_, "packs");
  if (auto names = file::ListNames(packs)) {
    for (const std::string& n : *names) {
      const std::string path = JoinPath(packs, n);
      // A directory is a pack of the old form and is taken apart; a .yaml file is taken as a pack
      // file already and copied unchanged.
      if (IsDir(path, false)) {
        ConvertPack(n);
      } else if (n.ends_with(".yaml")) {
        Copy(path, JoinPath("packs", n), kPlainMode);
      }
    }
  }
  const std::string agent = JoinPath(src_, "agent.yaml");
  struct stat st {};
  // With lstat a dangling link still counts as present, so the failed read is recorded as a fault
  // instead of the file being passed over.
  if (::lstat(agent.c_str(), &st) == 0) ConvertFile(agent, "agent.yaml", Kind::kAgent);
  for (const auto& [path, sub] : List(JoinPath(src_, "agents"), false))
    ConvertFile(path, JoinPath("agents", BaseName(path)), Kind::kDeclaration);
  for (std::string_view name : kSingleFiles) {
    const std::string path = JoinPath(src_, name);
    if (::lstat(path.c_str(), &st) != 0) continue;
    const bool credential = name == "secrets.yaml" || name == "controller.yaml";
    Copy(path, std::string(name), credential ? kCredentialMode : kPlainMode);
  }
  for (const auto& [path, sub] : List(JoinPath(src_, "exemptions.d"), false))
    Copy(path, JoinPath("exemptions.d", BaseName(path)), kPlainMode);
  PortsNote();
  return std::move(out_);
}

void Converter::ConvertKind(std::string_view kind, Kind k) {
  for (const auto& [path, sub] : List(JoinPath(src_, kind), true)) {
    ConvertFile(path, JoinPath(JoinPath(kind, sub), BaseName(path)), k);
  }
}

// For a pack named web, parsers/a.yaml goes to parsers/web/a.yaml, while rules/b.yaml goes to
// rules/b.yaml, and policies and reports likewise lose the pack's name. What remains of the pack
// is one file listing its rule names.
void Converter::ConvertPack(const std::string& name) {
  const std::string dir = JoinPath(JoinPath(src_, "packs"), name);
  std::set<std::string> rules;
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    const std::string_view kind = kKinds[i];
    for (const auto& [path, sub] : List(JoinPath(dir, kind), true)) {
      const std::string base = BaseName(path);
      const std::string to =
          kind == "parsers" ? JoinPath(JoinPath("parsers", name), base) : JoinPath(kind, base);
      ConvertFile(path, to, static_cast<Kind>(i));
      if (kind != "rules") continue;
      // ConvertFile returns nothing, so the source is read again to learn the rule's name.
      // Failures to read or parse are passed over here because ConvertFile has already recorded
      // them.
      auto content = file::ReadFile(path);
      if (!content) continue;
      auto root = yaml::ParseFirst(*content);
      if (!root || !root->has_value() || !(*root)->IsMapping()) continue;
      // The set drops duplicate names and puts the rules in sorted order, whichever files they
      // came from.
      if (std::string rule = ScalarOf(**root, "rule"); !rule.empty()) rules.insert(rule);
    }
  }
  if (rules.empty()) {
    // The name is remembered because no pack file will exist for a declaration to refer to.
    empty_packs_.insert(name);
    out_.notes.push_back("packs/" + name + "/ held no rule — its parsers moved to parsers/" + name +
                         "/, no pack file written (declarations naming it are trimmed)");
    return;
  }
  std::string description;
  // The description is optional: when pack.yaml is missing or not a mapping, the new file goes
  // without one.
  if (auto content = file::ReadFile(JoinPath(dir, "pack.yaml"))) {
    auto root = yaml::ParseFirst(*content);
    if (root && root->has_value() && (*root)->IsMapping())
      description = ScalarOf(**root, "description");
  }
  yaml::Writer w;
  w.Comment("Converted from packs/" + name +
            "/ — the pack is a list of rules now; its parsers sit in parsers/" + name + "/.");
  w.Key("pack").Scalar(name);
  if (!description.empty()) w.Key("description").Scalar(description);
  w.Key("rules").BeginSequence();
  for (const std::string& r : rules) w.Scalar(r);
  w.EndSequence();
  const std::string to = JoinPath("packs", name + ".yaml");
  auto text = w.Finish();
  if (!text) {
    Fault(JoinPath(dst_, to), text.error().message());
    return;
  }
  Write(to, *text, kPlainMode, kPlainMode);
  out_.notes.push_back("packs/" + name + "/ → packs/" + name + ".yaml (" +
                       std::to_string(rules.size()) + " rules) and parsers/" + name + "/");
}

void Converter::ConvertFile(const std::string& from, const std::string& to_rel, Kind k) {
  struct stat st {};
  // The source's own permission bits, which Write uses to narrow the mode of the result.
  const mode_t source_mode = ::stat(from.c_str(), &st) == 0 ? st.st_mode & 0777 : kPlainMode;
  const mode_t mode = k == Kind::kAgent || k == Kind::kDeclaration ? kSettingsMode : kPlainMode;
  auto content = file::ReadFile(from);
  if (!content) {
    Fault(from, content.error().message());
    return;
  }
  auto root = yaml::ParseFirst(*content);
  if (!root) {
    Fault(from, root.error().message());
    return;
  }
  SourceEdit ed(*content);
  // An empty document, or one whose top is not a mapping, has nothing to rewrite and is written as
  // it is.
  if (root->has_value() && (*root)->IsMapping()) {
    const yaml::Node& m = **root;
    switch (k) {
      case Kind::kParser:
        RewriteParser(m, ed);
        break;
      case Kind::kRule:
        RewriteRule(from, m, ed);
        break;
      case Kind::kPolicy:
        RewritePolicy(from, m, ed);
        break;
      case Kind::kAgent:
        RewriteInputs(m, ed, true);
        break;
      case Kind::kDeclaration:
        RewriteDeclaration(m, ed);
        break;
      // Reports need no rewriting here, so they always leave ed empty.
      case Kind::kReport:
        break;
    }
  }
  // With no edits recorded the original bytes are written, so comments and layout stay exactly as
  // they were.
  if (ed.empty()) {
    Write(to_rel, *content, mode, source_mode);
    return;
  }
  auto text = ed.Apply();
  if (!text) {
    Fault(from, text.error().message());
    return;
  }
  Write(to_rel, *text, mode, source_mode);
}

void Converter::Copy(const std::string& from, const std::string& to_rel, mode_t mode) {
  struct stat st {};
  const mode_t source_mode = ::stat(from.c_str(), &st) == 0 ? st.st_mode & 0777 : mode;
  auto content = file::ReadFile(from);
  if (!content) {
    Fault(from, content.error().message());
    return;
  }
  Write(to_rel, *content, mode, source_mode);
}

void Converter::Write(const std::string& to_rel, std::string_view data, mode_t mode,
                      mode_t source_mode) {
  const std::string to = JoinPath(dst_, to_rel);
  const std::string dir = Parent(to);
  // WithinTree can resolve only a directory that exists, so the directory is made first.
  if (auto st = MakeDirs(dir); !st) {
    Fault(to, st.error().message());
    return;
  }
  // Checked for each file although Convert has tested the destination, because a symbolic link
  // below the destination may lead back into the source.
  if (WithinTree(dir, src_id_)) {
    Fault(to, "not written: it would land inside the source tree " + src_);
    return;
  }
  // The AND can only take bits away: plain 0644 with a source of 0600 gives 0600, and a
  // secrets.yaml that was 0644 still comes out as 0600.
  if (auto st = file::WriteFileAtomic(to, data, file::WriteOptions{.mode = mode & source_mode});
      !st) {
    Fault(to, st.error().message());
    return;
  }
  out_.written.push_back(to);
}

void Converter::RewriteParser(const yaml::Node& m, SourceEdit& ed) {
  // The log name is needed to file the ports dropped below. An existing log wins; category serves
  // only when log is missing or empty.
  std::string log = ScalarOf(m, "log");
  for (size_t i = 0; i < m.entries.size(); ++i) {
    const yaml::Entry& e = m.entries[i];
    if (!e.key.IsScalar()) continue;
    if (e.key.value == "pattern") ed.RenameKey(e, "regex");
    if (e.key.value == "category") {
      ed.RenameKey(e, "log");
      if (log.empty() && e.value.IsScalar()) log = e.value.value;
    }
  }
  const int ports = IndexOf(m, "ports");
  if (ports < 0) return;
  ++dropped_ports_;
  // Parsers of one log add up: [22] from one and [22, 2222] from another, both for ssh, leave 22
  // and 2222 under ssh.
  if (auto list = ReadPorts(m.entries[ports].value); list && !log.empty())
    ports_by_log_[log].insert(list->begin(), list->end());
  ed.RemoveEntry(m, ports);
}

// Edits are only recorded in ed and m is const, so each lookup sees the keys of the source. After
// match is renamed IndexOf still finds it, which the category test further down relies on.
void Converter::RewriteRule(const std::string& from, const yaml::Node& m, SourceEdit& ed) {
  const std::string rule = ScalarOf(m, "rule");
  const std::string lead = from + ": rule " + rule + ": ";
  if (int i = IndexOf(m, "match"); i >= 0) {
    const yaml::Entry& e = m.entries[i];
    ed.RenameKey(e, "parsers");
    if (e.value.IsSequence()) {
      for (const yaml::Node& item : e.value.items) {
        if (!item.IsMapping()) continue;
        if (int p = IndexOf(item, "pattern"); p >= 0) ed.RenameKey(item.entries[p], "regex");
        if (int p = IndexOf(item, "ports"); p >= 0) {
          ed.RemoveEntry(item, p);
          out_.notes.push_back(from + ": ports on an inline pattern dropped");
        }
      }
    }
  }
  const int threshold = IndexOf(m, "threshold");
  const int window = IndexOf(m, "window");
  // Two keys become one: threshold 5 and window 10m give threshold 5/10m. Unless both are present
  // and scalar, neither is touched here.
  if (threshold >= 0 && window >= 0 && m.entries[threshold].value.IsScalar() &&
      m.entries[window].value.IsScalar()) {
    ed.ReplaceValue(m.entries[threshold], yaml::QuoteIfNeeded(m.entries[threshold].value.value +
                                                              "/" + m.entries[window].value.value));
    ed.RemoveEntry(m, window);
  }
  if (int i = IndexOf(m, "thresholds"); i >= 0) {
    // A mapping holds a value for each level and must be reduced to one; any other shape only
    // changes its key.
    if (m.entries[i].value.IsMapping()) {
      RewriteLevels(from, rule, m.entries[i], ed);
    } else {
      ed.RenameKey(m.entries[i], "threshold");
    }
  }
  const int report_as = IndexOf(m, "report_as");
  if (report_as >= 0) ed.RenameKey(m.entries[report_as], "report");
  // Tells the old meaning of report, when to report, from the present one, the name of a preset.
  // Only a value with the old meaning may be dropped.
  auto is_old_word = [&](int i) {
    const yaml::Node& v = m.entries[i].value;
    return v.IsScalar() && std::find(std::begin(kOldReportWords), std::end(kOldReportWords),
                                     v.value) != std::end(kOldReportWords);
  };
  if (report_as < 0) {
    if (int i = IndexOf(m, "report"); i >= 0 && is_old_word(i)) {
      ed.RemoveEntry(m, i);
      out_.notes.push_back(lead + "report: " + m.entries[i].value.value +
                           " dropped — a rule always reports as a preset (default when none); "
                           "repeat-only lives on the preset (when: repeat-only)");
    }
  } else if (int i = IndexOf(m, "report"); i >= 0) {
    // Two report keys once report_as is renamed: the first saying when goes.
    const int first = std::min(i, report_as), second = std::max(i, report_as);
    // With report: always beside report_as: weekly, the report entry goes and the renamed one
    // leaves report: weekly. Position matters only when both values are old words: then the
    // earlier one goes.
    if (is_old_word(first)) {
      ed.RemoveEntry(m, first);
    } else if (is_old_word(second)) {
      ed.RemoveEntry(m, second);
    }
  }
  if (int i = IndexOf(m, "group_by"); i >= 0) {
    const yaml::Entry& e = m.entries[i];
    const std::string value = e.value.IsScalar() ? e.value.value : FlowText(e.value, " ");
    // Three outcomes: ip drops the key, range:/24 becomes count: network, and anything else moves
    // to count unchanged, with a note so that the operator can look at it.
    if (value == "ip") {
      ed.RemoveEntry(m, i);
    } else if (value == "range:/24") {
      ed.RenameKey(e, "count");
      ed.ReplaceValue(e, "network");
    } else {
      ed.RenameKey(e, "count");
      out_.notes.push_back(lead + "count: " + value + " kept as written");
    }
  }
  if (int i = IndexOf(m, "alert"); i >= 0) ed.RenameKey(m.entries[i], "notify");
  // A rule already written with parsers keeps its category: it is the
  // operator's category there, not the log's.
  if (int i = IndexOf(m, "category");
      i >= 0 && (IndexOf(m, "match") >= 0 || IndexOf(m, "parsers") < 0) && IndexOf(m, "log") < 0) {
    // Having match marks a rule of the old form even if it also has parsers. The test for log
    // avoids giving the rule two log keys.
    ed.RenameKey(m.entries[i], "log");
  }
  if (int i = IndexOf(m, "placement"); i >= 0) {
    ed.RemoveEntry(m, i);
    out_.notes.push_back(lead + "placement dropped (rules run on the agent)");
  }
}

void Converter::RewriteLevels(const std::string& from, const std::string& rule,
                              const yaml::Entry& e, SourceEdit& ed) {
  // The standard level is taken wherever it stands; without one the first level serves. From
  // strict: 3/10m and standard: 5/10m the threshold becomes 5/10m, and the strict value survives
  // in the comment above it.
  const yaml::Node* taken = nullptr;
  std::vector<std::string> others;
  for (const yaml::Entry& level : e.value.entries) {
    if (level.key.IsScalar() && level.key.value == "standard") {
      taken = &level.value;
    } else {
      others.push_back(FlowText(level.key, ", ") + ": " + FlowText(level.value, ", "));
    }
  }
  if (!taken && !e.value.entries.empty()) taken = &e.value.entries.front().value;
  ed.RenameKey(e, "threshold");
  // An empty mapping has no value to take, so only its key changes.
  if (!taken) return;
  ed.ReplaceValue(e, FlowYAML(*taken));
  ed.CommentAbove(e,
                  "levels are the machine's now — strict halves these numbers, lenient doubles "
                  "them, instant is the first hit; this rule declared " +
                      text::Join(others, "; "));
  out_.notes.push_back(from + ": rule " + rule + ": threshold set per level → the standard set (" +
                       FlowText(*taken, ", ") + "); other levels dropped");
}

void Converter::RewritePolicy(const std::string& from, const yaml::Node& m, SourceEdit& ed) {
  if (int i = IndexOf(m, "decay"); i >= 0) ed.RenameKey(m.entries[i], "memory");
  const int i = IndexOf(m, "ports");
  if (i < 0 || !m.entries[i].value.IsSequence()) return;
  const yaml::Node& list = m.entries[i].value;
  // A list of port numbers is already a scope of today's format.
  if (!list.items.empty() && std::all_of(list.items.begin(), list.items.end(), IsWholeNumber))
    return;
  // The first item decides: [service, all] becomes service, and [all] becomes all. An empty list
  // becomes all as well.
  const bool service =
      !list.items.empty() && list.items.front().IsScalar() && list.items.front().value == "service";
  const std::string word = service ? "service" : "all";
  ed.ReplaceValue(m.entries[i], word);
  // A single item loses nothing in the change, so only longer lists earn a note.
  if (list.items.size() > 1) {
    out_.notes.push_back(from + ": policy " + ScalarOf(m, "policy") + ": ports " +
                         FlowText(list, " ") + " → " + word + " (one scope for every rung now)");
  }
}

// Only agent.yaml is converted with add_ports true, since the ports belong to the machine's own
// inputs; declarations get the renames alone.
void Converter::RewriteInputs(const yaml::Node& m, SourceEdit& ed, bool add_ports) {
  const int i = IndexOf(m, "log_inputs");
  if (i < 0) return;
  ed.RenameKey(m.entries[i], "logs");
  if (!m.entries[i].value.IsSequence()) return;
  for (const yaml::Node& item : m.entries[i].value.items) {
    if (!item.IsMapping()) continue;
    std::string log = ScalarOf(item, "log");
    if (int c = IndexOf(item, "category"); c >= 0) {
      ed.RenameKey(item.entries[c], "log");
      if (log.empty()) log = ScalarOf(item, "category");
    }
    // An item that already has ports keeps them, and one without a log name cannot be matched to
    // any parser.
    if (!add_ports || log.empty() || item.Find("ports")) continue;
    auto ports = ports_by_log_.find(log);
    if (ports == ports_by_log_.end() || ports->second.empty()) continue;
    std::string flow = "[";
    // The text starts as "[", so a size above 1 means a port is already in it: 22 and 2222 become
    // [22, 2222].
    for (int p : ports->second) flow += (flow.size() > 1 ? ", " : "") + std::to_string(p);
    ed.AppendEntry(item, "ports", flow + "]");
  }
}

void Converter::RewriteDeclaration(const yaml::Node& m, SourceEdit& ed) {
  if (int i = IndexOf(m, "packs"); i >= 0 && m.entries[i].value.IsSequence()) {
    const yaml::Node& list = m.entries[i].value;
    std::vector<const yaml::Node*> kept;
    std::vector<size_t> gone;
    for (size_t j = 0; j < list.items.size(); ++j) {
      const yaml::Node& item = list.items[j];
      if (item.IsScalar() && empty_packs_.contains(item.value)) {
        gone.push_back(j);
      } else {
        kept.push_back(&item);
      }
    }
    // A flow list is written anew in one piece: [a, b] with a empty becomes [b]. A block list
    // loses single items and keeps the rest as written, unless none would remain; then it becomes
    // [], because a key with nothing under it reads as null in YAML.
    if (!gone.empty() && (list.style == yaml::Style::kFlow || kept.empty())) {
      std::string flow = "[";
      for (const yaml::Node* k : kept) flow += (flow.size() > 1 ? ", " : "") + FlowYAML(*k);
      ed.ReplaceValue(m.entries[i], flow + "]");
    } else {
      for (size_t j : gone) ed.RemoveItem(list, j);
    }
  }
  RewriteInputs(m, ed, false);
  if (int i = IndexOf(m, "rules"); i >= 0 && m.entries[i].value.IsMapping()) {
    for (const yaml::Entry& r : m.entries[i].value.entries) {
      if (!r.value.IsMapping()) continue;
      // Settings for single rules change only this key; the value keeps its shape, unlike in
      // RewriteRule.
      if (int t = IndexOf(r.value, "thresholds"); t >= 0)
        ed.RenameKey(r.value.entries[t], "threshold");
    }
  }
}

void Converter::PortsNote() {
  // The test is on the count and not on ports_by_log_, so dropped lists that could not be read are
  // still mentioned.
  if (dropped_ports_ == 0) return;
  std::vector<std::string> by_log;
  for (const auto& [log, ports] : ports_by_log_) {
    // Gives text such as "ssh [22 2222]", with the ports ascending because they come from a set.
    std::string s = log + " [";
    bool first = true;
    for (int p : ports) {
      s.append(first ? "" : " ").append(std::to_string(p));
      first = false;
    }
    by_log.push_back(s + "]");
  }
  std::sort(by_log.begin(), by_log.end());
  out_.notes.push_back("ports dropped from " + std::to_string(dropped_ports_) +
                       " parsers — they belong to the machine's log inputs now (agent.yaml, logs: "
                       "[{path, log, ports}]); by log: " +
                       text::Join(by_log, "; "));
}

}  // namespace

// An error comes back only for what stops the conversion as a whole. Trouble with single files
// lies in the faults of the returned Conversion, so a caller must look there even on success.
errors::Result<Conversion> Convert(const std::string& source, const std::string& destination) {
  // Compares spelling alone; the same directory under another path is caught by device and inode
  // below.
  if (source == destination)
    return errors::Fail("convert writes a new tree: give another destination",
                        errors::Code::kInvalid);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0)
    return std::unexpected(errors::Error::FromErrno("convert: " + source, errno));
  if (!S_ISDIR(st.st_mode))
    return errors::Fail("convert: " + source + " is not a directory", errors::Code::kInvalid);
  const DirId src_id{st.st_dev, st.st_ino};
  const std::string inside = "convert writes a new tree: " + destination + " lies inside " +
                             source + " — give a destination outside the old tree";
  // Before anything is made: a destination inside the source would create
  // directories there.
  if (WithinTree(RealOrAncestor(destination), src_id)) {
    // Chooses the message: the destination is the source under another name, or it lies below it.
    // A destination that does not exist yet has no identity and gets the second.
    return IdOf(destination) == src_id
               ? errors::Fail("convert writes a new tree: give another destination",
                              errors::Code::kInvalid)
               : errors::Fail(inside, errors::Code::kInvalid);
  }
  if (auto made = MakeDirs(destination); !made) return std::unexpected(made.error());
  // Both tests are repeated now that the destination exists, so its own real path is judged and
  // not that of an ancestor.
  if (IdOf(destination) == src_id)
    return errors::Fail("convert writes a new tree: give another destination",
                        errors::Code::kInvalid);
  if (WithinTree(destination, src_id)) return errors::Fail(inside, errors::Code::kInvalid);
  return Converter(CleanPath(source), CleanPath(destination), src_id).Run();
}

}  // namespace korvantile::config
