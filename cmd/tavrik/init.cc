// The init verb: the carried preset tree written into the package's preset
// directory without overwriting, and, on a machine without one, a first
// agent.yaml in detect-only that follows the logs found here. Nothing is
// started or restarted.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/detect_logs.h"
#include "cmd/tavrik/privilege.h"
#include "cmd/tavrik/verbs.h"
#include "internal/file/file.h"
#include "internal/file/path.h"
#include "internal/flags/flags.h"
#include "shipped/shipped.h"

namespace korvantile::tavrik {
namespace {

// "29 parsers, 8 policies, 13 report presets, 23 rules": the files of each
// directory, named as the agent's -t names what it loaded from them.
std::string CountList() {
  // Joins the counts in the order shipped::Count() yields them. The separator goes in front of an
  // entry only once the list has something in it, so an empty result gives an empty string.
  std::string list;
  for (const auto& [dir, n] : shipped::Count()) {
    list += fmt::format("{}{} {}", list.empty() ? "" : ", ", n,
                        dir == "reports" ? "report presets" : dir);
  }
  return list;
}

// "watching 4 file(s) through 3 pattern(s) and 2 journal unit(s):".
std::string WatchingLine(const std::vector<FoundLog>& found) {
  // Counts entries in one pass. A unit entry adds to units alone, whatever its files field holds.
  int64_t files = 0;
  int64_t patterns = 0;
  int64_t units = 0;
  for (const FoundLog& f : found) {
    if (!f.unit.empty()) {
      ++units;
    } else {
      ++patterns;
      // A pattern that was left off still counts as a pattern, but its files do not, because
      // nothing reads them through it. With live patterns of 1, 2 and 1 files and a catch-all of 4
      // left off, the line says 4 files through 4 patterns.
      files += f.why.empty() ? f.files : 0;
    }
  }
  std::string line = "agent.yaml: written, watching ";
  if (patterns > 0) line += fmt::format("{} file(s) through {} pattern(s)", files, patterns);
  if (patterns > 0 && units > 0) line += " and ";
  if (units > 0) line += fmt::format("{} journal unit(s)", units);
  return line + ":\n";
}

// Pads the path or unit to 52 columns in both formats so the log names line up. Longer paths are
// printed whole and push the rest right.
std::string FoundLine(const FoundLog& f) {
  if (!f.why.empty()) return fmt::format("  {:<52} {}  (left off — see the file)\n", f.path, f.log);
  std::string remark;
  // A site pattern gets its remark even for a single site, while a plain pattern gets one only
  // above one file.
  if (f.path.find("{target}") != std::string::npos) {
    remark = fmt::format("  ({} site(s), named)", f.files);
  } else if (f.files > 1) {
    remark = fmt::format("  ({} files)", f.files);
  }
  return fmt::format("  {:<52} {}{}\n", f.unit.empty() ? f.path : f.unit, f.log, remark);
}

}  // namespace

// Returns 2 for words that do not parse, 1 when a directory or file cannot be written and 0
// otherwise. The root prefixes the preset directory and the log search, but not the configuration
// directory, which is used as given.
int CmdInit(std::span<const std::string> words, const std::string& root, Output& out) {
  flags::Set set("init", [&out](std::string_view s) { out.Error(s); });
  std::string* config =
      set.String("config", std::string(kConfigDir), "configuration directory to write");
  bool* quiet = set.Bool("q", false, "say nothing unless something goes wrong");
  if (!set.Parse(words)) return 2;
  // Only this goes quiet under -q; failures call out.Error directly and still show.
  auto say = [&](std::string_view text) {
    if (!*quiet) out.Print(text);
  };

  if (auto made = file::MakeDirs(*config, 0755); !made) {
    out.Error(fmt::format("tavrik init: {}\n", made.error().message()));
    return 1;
  }
  const std::string presets = root + std::string(kPresetDir);
  auto wrote = shipped::Write(presets);
  if (!wrote) {
    out.Error(fmt::format("tavrik init: writing the rules to {}: {}\n", presets,
                          wrote.error().message()));
    return 1;
  }
  // Nothing written means every preset was in place, as on a second run. The middle case is a
  // partly filled tree, where the totals of CountList would overstate what was added.
  if (wrote->written == 0) {
    say(fmt::format("rules: {}, provided by the package in {}\n", CountList(), presets));
  } else if (wrote->already_there > 0) {
    say(fmt::format("rules: {} new file(s) in {}, {} already there\n", wrote->written, presets,
                    wrote->already_there));
  } else {
    say(fmt::format("rules: {} written to {}\n", CountList(), presets));
  }
  say(fmt::format("       yours go in {} — a copy there, under the same name, replaces ours\n",
                  *config));

  const std::string agent_yaml = file::JoinPath(*config, "agent.yaml");
  struct stat st {};
  // An existing agent.yaml ends the run before any detection, so an operator's edits survive. The
  // presets have been completed by then.
  if (::stat(agent_yaml.c_str(), &st) == 0) {
    say("agent.yaml: already there, left alone\n\nNothing else to do: systemctl restart "
        "korvantile-agent\n");
    return 0;
  }
  const Detected detected = DetectLogs(root);
  // Found logs and suggestions go into the same file. Mode 0640 keeps it from users outside its
  // owner and group.
  if (auto w = file::WriteFileAtomic(agent_yaml, AgentYAML(detected.found, detected.suggested),
                                     file::WriteOptions{0640});
      !w) {
    out.Error(fmt::format("tavrik init: writing agent.yaml: {}\n", w.error().message()));
    return 1;
  }
  // Comes after the write so that agent.yaml is already in the directory handed over. A run that
  // left an existing file alone does not get here.
  GiveToPackageUser(*config);

  // Still a success: the file is written, and the operator is told where to name a log.
  if (detected.found.empty()) {
    say(
        fmt::format("agent.yaml: written, but this machine has none of the logs we know by name —\n"
                    "            open {} and name yours under logs:\n",
                    agent_yaml));
    return 0;
  }
  say(WatchingLine(detected.found));
  for (const FoundLog& f : detected.found) say(FoundLine(f));
  say(
      fmt::format("\nIt starts in detect-only — nothing is blocked until you set state: on in {}\n"
                  "and restart it: systemctl restart korvantile-agent\n",
                  agent_yaml));
  return 0;
}

}  // namespace korvantile::tavrik
