#include "cmd/korvantile-agent/oneshot.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/korvantile-agent/stamps.h"
#include "config/convert.h"
#include "config/writers.h"
#include "internal/agent/memory.h"
#include "internal/agent/own_addresses.h"
#include "internal/clock/clock.h"
#include "internal/eval/evaluator.h"
#include "internal/file/file.h"
#include "internal/nft/exec.h"
#include "internal/nft/probe.h"
#include "internal/replay/replay.h"
#include "internal/sanction/decider.h"
#include "internal/text/printable.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agentmain {
namespace {

void Print(std::FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

// Large buffers at most this size come from the heap, not a mapping of their
// own: the most glibc takes.
constexpr int kHeapBufferMax = 32 << 20;
// Free memory at the top of the heap kept rather than handed back.
constexpr int kKeptFree = 1 << 30;

// The validation builds what it loads once and exits. Every vector that
// doubles while a long list is read (a rule's 100,000 except_paths, their
// copies, the compiled sets) would otherwise take a fresh mapping and give
// the last one back, and every page of each is faulted in anew; kept in the
// heap, freed buffers serve what comes next. (A dry run keeps its hits to
// the end, so it frees little to serve again: it is left as the service.)
void KeepFreedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, kHeapBufferMax);
  ::mallopt(M_TRIM_THRESHOLD, kKeptFree);
}

// What the probe did to the machine, said after its outcome.
constexpr std::string_view kProbed =
    " (tried on a scratch table, inet korvantile_probe, made and deleted in the live ruleset)";
// Said after the probe's error when the process lacks the capability.
constexpr std::string_view kNoNetAdmin =
    " — this process lacks CAP_NET_ADMIN, without which nothing changes nftables: give it to "
    "the agent (a container without it cannot enforce)";
// Bit of CAP_NET_ADMIN in the capability sets (linux/capability.h).
constexpr int kCapNetAdmin = 12;

// Whether the process's effective capabilities hold CAP_NET_ADMIN, as
// /proc/self/status says; true when that cannot be read (nothing to add).
bool HasNetAdmin() {
  auto status = file::ReadFile("/proc/self/status");
  if (!status) return true;
  constexpr std::string_view kKey = "\nCapEff:";
  const size_t at = status->find(kKey);
  if (at == std::string::npos) return true;
  const uint64_t caps = std::strtoull(status->c_str() + at + kKey.size(), nullptr, 16);
  return (caps >> kCapNetAdmin & 1) != 0;
}

// "13 report presets (and the built-in default)": the presets read from
// files, counted as tavrik init counts the files it writes, and the one the
// configuration holds when no file defines "default".
std::string ReportPresets(const config::Config& cfg) {
  int64_t files = 0;
  bool built_in = false;
  for (const auto& p : cfg.reports) {
    if (p->file == config::kBuiltInReportFile) {
      built_in = true;
    } else {
      ++files;
    }
  }
  if (files == 0) return built_in ? "the built-in default report preset" : "";
  return Count(files, "report preset") + (built_in ? " (and the built-in default)" : "");
}

// The reporting line of the validation, or nothing.
void PrintReporting(const config::Config& cfg, const Env& env) {
  const std::string presets = ReportPresets(cfg);
  if (cfg.agent.reporting.provider.empty()) {
    if (!presets.empty()) {
      Print(env.out, "  " + presets + " loaded, but reporting is off — nothing is submitted\n");
    }
    return;
  }
  const config::ReportLimit& limit = cfg.secrets.abuseipdb.daily_limit;
  Print(env.out, "  reporting to " + cfg.agent.reporting.provider + ": " +
                     (presets.empty() ? "no report preset" : presets) + ", allowance " +
                     (limit.is_auto ? std::string("auto") : std::to_string(limit.n)) + "/day\n");
}

// "29 parsers (and 19 written in rules)": the parsers read from files, as
// tavrik init counts the files it writes, then the ones made from a rule's
// own match entries.
std::string Parsers(const config::Config& cfg) {
  int64_t files = 0;
  int64_t in_rules = 0;
  for (const auto& p : cfg.parsers) ++(p->inline_ ? in_rules : files);
  std::string out = Count(files, "parser");
  if (in_rules > 0) out += fmt::format(" (and {} written in rules)", in_rules);
  return out;
}

void PrintPatterns(const config::Config& cfg, const Env& env) {
  for (const config::LogInput& in : cfg.agent.log_inputs) {
    if (!in.unit.empty()) continue;
    if (struct stat st {}; !in.IsGlob() && ::stat(in.path.c_str(), &st) != 0 && errno == ENOENT) {
      Print(env.err, "  WARNING: " + in.path +
                         " does not exist on this machine — it is read once it appears\n");
      continue;
    }
    if (!in.IsGlob()) continue;
    auto files = in.Expand();
    if (!files) {
      Print(env.out, "  " + in.path + ": " + files.error().message() + "\n");
    } else if (files->empty()) {
      Print(env.out, "  " + in.path + " matches no file on this machine\n");
    } else {
      Print(env.out, "  " + in.path + " matches " +
                         Count(static_cast<int64_t>(files->size()), "file") + "\n");
    }
  }
}

// A moment in RFC 3339 with whole seconds, in the machine's zone ("Z" in UTC).
void AppendStamp(std::string* out, int64_t unix_nanos) {
  static const timefmt::Layout layout = timefmt::Layout::Compile(timefmt::kRFC3339);
  timefmt::AppendFormat(out, layout, timefmt::InLocalZone(unix_nanos));
}

std::string Stamp(int64_t unix_nanos) {
  std::string out;
  AppendStamp(&out, unix_nanos);
  return out;
}

// The verdicts of one rule for one offender, as the live agent meets them:
// the first bans, the later ones find the ban running and lengthen it.
struct Offence {
  const replay::Verdict* first = nullptr;
  int64_t triggers = 0;
  int64_t ends = 0;  // the latest end
  bool in_force = false;
  std::string_view exempt;  // why its offender is never banned, when a verdict would have
};

// The hash of a rule and an offender.
size_t OffenceHash(std::string_view rule, std::string_view offender) {
  const size_t h = std::hash<std::string_view>()(rule);
  return h ^ (std::hash<std::string_view>()(offender) + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2));
}

// One offence per rule and offender, in the order of their first verdicts.
// The offences are found again through an open-addressing table of their
// places, made once: a flood's hundred thousand offenders would otherwise
// take a node of a hash map each.
std::vector<Offence> Offences(const std::vector<replay::Verdict>& verdicts) {
  std::vector<Offence> out;
  // Mostly one offence per verdict or a few: room for all at once.
  out.reserve(verdicts.size());
  // At most half full, so that a probe ends soon; kFree marks a free slot.
  constexpr size_t kFree = std::numeric_limits<size_t>::max();
  std::vector<size_t> slots(std::bit_ceil(2 * verdicts.size() + 1), kFree);
  const size_t mask = slots.size() - 1;
  for (const replay::Verdict& v : verdicts) {
    size_t i = OffenceHash(v.rule, v.offender) & mask;
    while (slots[i] != kFree &&
           (out[slots[i]].first->rule != v.rule || out[slots[i]].first->offender != v.offender)) {
      i = (i + 1) & mask;
    }
    if (slots[i] == kFree) {
      slots[i] = out.size();
      out.push_back(Offence{.first = &v});
    }
    Offence& o = out[slots[i]];
    ++o.triggers;
    o.ends = std::max(o.ends, v.ends);
    o.in_force = o.in_force || v.in_force;
    if (!v.exempt.empty()) o.exempt = v.exempt;
  }
  return out;
}

// The stamps of one thread's offence blocks: the first triggers' times and
// the bans' ends, each in time order or nearly.
struct BlockStamps {
  LocalStamps at;
  LocalStamps ends;
};

// An offence's block: its first trigger's time, rule, offender and outcome,
// then that trigger's evidence lines.
void AppendOffence(std::string* out, const Offence& o, BlockStamps* stamps) {
  const replay::Verdict& v = *o.first;
  *out += "\n";
  stamps->at.Append(out, v.at);
  out->append("  ").append(v.rule).append("  ").append(v.offender).append("  ");
  if (o.ends == 0) {
    *out += "triggered (no ban outcome)";
  } else if (!o.exempt.empty()) {
    out->append("exempt: ").append(o.exempt);
  } else {
    *out += o.in_force ? "would ban until " : "lapsed since ";
    stamps->ends.Append(out, o.ends);
  }
  if (o.triggers > 1) *out += ", " + Count(o.triggers, "trigger") + " — the first shown";
  *out += "\n";
  for (const eval::Event& ev : v.trigger.evidence) {
    *out += "  | ";
    text::AppendPrintable(out, ev.raw);
    *out += "\n";
  }
}

// Offences whose blocks one thread writes into one text at a time: enough
// that handing the text over costs little beside them (some 500 bytes
// each), few enough that the threads' last slices end close together.
constexpr size_t kOffencesPerSlice = 1024;
// Most threads that write the blocks at once.
constexpr size_t kPrintThreads = 4;

// Writes head, then the blocks of the offences to f in order. A report of a
// flood holds a block for each of a hundred thousand offenders: a few
// threads write slices of them into texts of their own, the next slice
// each as it is done, while this thread prints the texts in order as they
// come; a slice waits for its text until the one that held it before is
// printed, so that at most kPrintThreads + 1 slices of text are held.
void PrintOffences(const std::vector<Offence>& offences, std::FILE* f, const std::string& head) {
  Print(f, head);
  const size_t slices = (offences.size() + kOffencesPerSlice - 1) / kOffencesPerSlice;
  const size_t writers = std::min(
      std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kPrintThreads), slices);
  if (writers == 0) return;
  // Slice s is written into texts[s % texts.size()].
  std::vector<std::string> texts(writers + 1);
  std::mutex mu;
  std::condition_variable changed;  // a slice was taken, written or printed
  size_t next = 0;                  // guarded by mu: the first slice no writer took
  size_t printed = 0;               // guarded by mu: slices printed
  // guarded by mu: one past the slice whose text each holds, 0 while none is
  std::vector<size_t> written(texts.size(), 0);
  const auto write = [&] {
    for (;;) {
      size_t s = 0;
      {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return next == slices || next < printed + texts.size(); });
        if (next == slices) return;
        s = next++;
      }
      std::string& text = texts[s % texts.size()];
      text.clear();
      BlockStamps stamps;
      const size_t end = std::min(offences.size(), (s + 1) * kOffencesPerSlice);
      for (size_t k = s * kOffencesPerSlice; k < end; ++k) {
        AppendOffence(&text, offences[k], &stamps);
      }
      {
        std::lock_guard lock(mu);
        written[s % texts.size()] = s + 1;
      }
      changed.notify_all();
    }
  };
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < writers; ++i) threads.emplace_back(write);
  for (size_t s = 0; s < slices; ++s) {
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return written[s % texts.size()] == s + 1; });
    }
    Print(f, texts[s % texts.size()]);
    {
      std::lock_guard lock(mu);
      ++printed;
    }
    changed.notify_all();
  }
}

// Offenders and the triggers of theirs, as a dry run's summary counts
// them: "0", or "2 offenders (25 triggers)".
std::string OffendersOf(int64_t offenders, int64_t triggers) {
  if (offenders == 0 && triggers == 0) return "0";
  return Count(offenders, "offender") + " (" + Count(triggers, "trigger") + ")";
}

// What the summary counts by offender: an offender once however many
// rules and triggers it took.
struct OffenderCounts {
  int64_t banned = 0;  // offenders a verdict in force would ban
  int64_t exempt = 0;  // offenders never banned, though a verdict would have
  std::map<std::string_view, int64_t> by_rule;  // offenders in force per rule
};

OffenderCounts CountOffenders(const std::vector<Offence>& offences) {
  OffenderCounts c;
  std::unordered_set<std::string_view> banned, exempt;
  banned.reserve(offences.size());
  for (const Offence& o : offences) {
    const std::string_view offender = o.first->offender;
    if (!o.exempt.empty()) exempt.insert(offender);
    if (!o.in_force) continue;
    banned.insert(offender);
    ++c.by_rule[o.first->rule];
  }
  c.banned = static_cast<int64_t>(banned.size());
  c.exempt = static_cast<int64_t>(exempt.size());
  return c;
}

// The report of a dry run: one fact per line, then one block per rule and
// offender, with the evidence of its first trigger.
void PrintDryRun(const replay::Report& r, const Env& env) {
  const std::vector<Offence> offences = Offences(r.verdicts);
  const OffenderCounts counted = CountOffenders(offences);
  std::string out;
  int64_t units = 0;
  for (const std::string& f : r.files) units += f.starts_with("journald:") ? 1 : 0;
  const auto files = static_cast<int64_t>(r.files.size()) - units;
  out += "read\t" + std::to_string(r.lines) + " lines from ";
  if (files > 0 || units == 0) out += Count(files, "file");
  if (files > 0 && units > 0) out += " and ";
  if (units > 0) out += Count(units, "journal unit");
  out += "\n";
  out += "recognised\t" + std::to_string(r.hits) + "\n";
  for (const std::string& m : r.inactive)
    out += "inactive\t" + m + " — took no part in this judgment\n";
  for (const replay::Skipped& sk : r.skipped) {
    out += "skipped\t";
    text::AppendPrintable(&out, sk.error);
    out += "\n";
  }
  if (r.capped > 0) {
    out += "over budget\t" + std::to_string(r.capped) +
           " hits dropped — judged the newest evidence only, from " + Stamp(r.capped_since) + "\n";
  }
  if (r.trimmed > 0) {
    out += "over budget\t" + std::to_string(r.trimmed) +
           " remembered lines dropped — the verdicts they would have given are missing\n";
  }
  if (r.undated > r.unreadable) {
    out += "undated\t" + std::to_string(r.undated - r.unreadable) +
           " (their parser declares no time_field — not judged)\n";
  }
  if (r.unreadable > 0) {
    out += "undated\t" + std::to_string(r.unreadable) +
           " (their parser declares a time_field, but the line's time could not be read — not "
           "judged)\n";
  }
  if (r.newest != 0) out += "covering\t" + Stamp(r.oldest) + " to " + Stamp(r.newest) + "\n";
  out += "would ban\t" + OffendersOf(counted.banned, r.in_force) + "\n";
  if (r.exempt > 0) {
    out += "exempt\t" + OffendersOf(counted.exempt, r.exempt) +
           ": this machine, or exempted — never banned\n";
  }
  out += "too old to matter\t" + std::to_string(r.lapsed) + "\n";
  if (r.no_sanction > 0) out += "alert or record only\t" + std::to_string(r.no_sanction) + "\n";
  for (const auto& [rule, n] : r.by_rule) {
    const auto offenders = counted.by_rule.find(rule);
    out += "rule_" + rule + "\t" +
           OffendersOf(offenders == counted.by_rule.end() ? 0 : offenders->second, n) + "\n";
  }
  PrintOffences(offences, env.out, out);
}

// Leaves the report of a dry run to the process's end instead of freeing
// it: a dry run is the process's last act, and freeing every kept hit's
// evidence one by one takes longer than printing the report, while the
// exit gives the memory back at once. Nothing it holds waits to be written:
// the report's text has gone to its stream, which the exit flushes. Held
// where it stays reachable rather than dropped, so that a leak checker
// finds nothing lost and a second run in the same process frees the
// first's report; safe from any thread.
void KeepToTheEnd(replay::Report&& report) {
  static std::atomic<replay::Report*> kept{nullptr};
  delete kept.exchange(new replay::Report(std::move(report)));
}

// Why the live agent would never ban an offender (the machine itself, an
// exemption), as its decider answers at now; empty when it would.
errors::Result<std::function<std::string(std::string_view)>> ExemptTest(const config::Config& cfg,
                                                                        int64_t now,
                                                                        const Env& env) {
  auto decider = sanction::NewDecider(cfg, nullptr, clock::SystemClock());
  if (!decider) return std::unexpected(decider.error());
  if (auto own = agent::OwnAddresses(); own) {
    (*decider)->ExemptSelf(*own);
  } else {
    std::fprintf(env.err,
                 "%s: reading the machine's own addresses failed — only loopback is taken for "
                 "this machine: %s\n",
                 kProgram, own.error().message().c_str());
  }
  std::shared_ptr<sanction::Decider> d = std::move(*decider);
  return [d, now](std::string_view offender) -> std::string {
    auto p = sanction::ParseGroup(offender);
    if (!p) return "";
    sanction::ExemptAnswer a = d->Exempted(*p, now);
    return a.exempt ? a.reason : "";
  };
}

}  // namespace

std::string ReceivedDir(const std::string& state_path) {
  const std::filesystem::path dir = std::filesystem::path(state_path).parent_path() / "received";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir.string();
  return "";
}

config::LoadResult LoadLikeTheAgent(const std::string& config_dir, const std::string& state_path) {
  return config::LoadEnrolled(config_dir, ReceivedDir(state_path), "");
}

std::string Count(int64_t n, std::string_view noun) {
  std::string out = std::to_string(n) + " ";
  if (n == 1) return out.append(noun);
  if (noun.ends_with('y')) return out.append(noun.substr(0, noun.size() - 1)).append("ies");
  return out.append(noun).append("s");
}

int RunConvert(const std::string& config_dir, const std::string& new_dir, const Env& env) {
  auto conv = config::Convert(config_dir, new_dir);
  if (conv) {
    for (const std::string& note : conv->notes) Print(env.err, "note: " + note + "\n");
    std::fprintf(env.err, "%zu files written under %s\n", conv->written.size(), new_dir.c_str());
  }
  // Files that failed one by one fail the conversion as a whole.
  const std::optional<errors::Error> failed =
      !conv ? std::optional(conv.error())
            : (conv->ok() ? std::nullopt : std::optional(conv->faults.AsError()));
  if (failed) {
    std::fprintf(env.err, "%s: convert: %s\n", kProgram, failed->message().c_str());
    return 1;
  }
  auto loaded = config::Load(new_dir);
  if (!loaded) {
    std::fprintf(env.err, "%s: the converted tree does not load yet — read and fix:\n%s\n",
                 kProgram, loaded.error().Text().c_str());
    return 1;
  }
  std::fprintf(env.err,
               "converted tree loads: move it into place when ready (mv %s %s.old && mv %s %s), "
               "then -t\n",
               config_dir.c_str(), config_dir.c_str(), new_dir.c_str(), config_dir.c_str());
  return 0;
}

int RunConfigTest(const std::string& config_dir, const std::string& state_path, const Env& env) {
  KeepFreedMemory();
  auto refuse = [&](const config::Errors& faults) {
    for (const config::Error& e : faults.list) Print(env.err, e.Text() + "\n");
    std::fprintf(env.err, "%s: configuration in %s is not valid (%zu errors)\n", kProgram,
                 config_dir.c_str(), faults.size());
    return 1;
  };
  auto loaded = LoadLikeTheAgent(config_dir, state_path);
  if (!loaded) return refuse(loaded.error());
  const config::Config& cfg = *loaded;
  // As the agent's start refuses it.
  if (config::Errors faults = config::RootWriteFaults(cfg); !faults.empty()) return refuse(faults);
  auto invalid = [&](const errors::Error& err) {
    std::fprintf(env.err, "%s: configuration in %s is not valid: %s\n", kProgram,
                 config_dir.c_str(), err.message().c_str());
    return 1;
  };
  // Rules that need origins are built against a lookup that knows nothing,
  // so that they are checked although nothing is looked up.
  const bool have_geo = !cfg.agent.geoip.country.empty() || !cfg.agent.geoip.asn.empty();
  const eval::Partitioned parts = eval::Partition(cfg.rules, have_geo);
  eval::Options options;
  if (have_geo) options.origin = [](const netaddr::Addr&) { return eval::Origin{}; };
  if (auto ev = eval::Evaluator::New(parts.rules, options); !ev) return invalid(ev.error());
  auto decider = sanction::NewDecider(cfg, nullptr, clock::SystemClock());
  if (!decider) return invalid(decider.error());

  Print(env.out,
        fmt::format("{}: configuration in {} is valid — {}, {}, {}, {}, {}, {}\n", kProgram,
                    config_dir, Parsers(cfg), Count(static_cast<int64_t>(cfg.rules.size()), "rule"),
                    Count(static_cast<int64_t>(cfg.policies.size()), "policy"),
                    Count(static_cast<int64_t>(cfg.trust.size()), "trust entry"),
                    Count(static_cast<int64_t>(cfg.exemptions.size()), "exemption"),
                    Count(static_cast<int64_t>(cfg.agent.log_inputs.size()), "log input")));
  PrintReporting(cfg, env);
  if (cfg.agent.state == "detect-only") {
    Print(env.out, "  detect-only: every rule records what it would do, nothing is enforced\n");
  }
  PrintPatterns(cfg, env);
  for (const config::WritableInput& w : config::WritableInputs(cfg)) {
    Print(env.err, "  WARNING: " + config::WritableInputText(w) + "\n");
  }
  for (const std::string& orphan : cfg.Orphans()) Print(env.out, "  " + orphan + "\n");
  for (const config::Note& n : cfg.notes) {
    if (n.level == config::kWarning) Print(env.err, "  WARNING: " + n.String() + "\n");
  }
  for (const config::Note& n : cfg.notes) {
    if (n.level != config::kWarning) Print(env.out, "  note: " + n.String() + "\n");
  }
  nft::Exec nft_runner;
  auto caps = nft::Probe(nft_runner);
  if (!caps && ::geteuid() != 0) {
    Print(env.out,
          "  enforcement not checked: run as root to find out whether this kernel takes the "
          "agent's table\n");
  } else if (!caps) {
    Print(env.err,
          "  " + caps.error().message() + (HasNetAdmin() ? "" : std::string(kNoNetAdmin)) + "\n");
    return 1;
  } else if (caps->gc_interval) {
    Print(env.out,
          "  enforcement: this kernel takes the agent's table" + std::string(kProbed) + "\n");
  } else {
    Print(env.out,
          "  enforcement works, without gc-interval: with many bans the kernel spends noticeably "
          "more processor reclaiming expired ones" +
              std::string(kProbed) + "\n");
  }
  if (caps && !caps->range_ports) {
    Print(env.out,
          "  this kernel does not take sets of ranges with ports: a range ban limited to ports "
          "blocks the range on every port\n");
  }
  for (const std::string& m : parts.messages) {
    Print(env.out, "  inactive on this agent: " + m + "\n");
  }
  for (const std::string& m : (*decider)->Skipped()) {
    Print(env.out, "  inactive on this agent: " + m + "\n");
  }
  // The same rules the agent names idle when it starts.
  if (const auto idle = cfg.IdleRules(); !idle.empty()) {
    std::string names;
    for (const config::Rule* r : idle) names += (names.empty() ? "" : ", ") + r->name;
    Print(env.out, "  rules idle here — no log of their kind on this machine: " + names + "\n");
  }
  return 0;
}

int RunDryRun(const std::string& config_dir, const std::string& state_path, int64_t window_ns,
              const std::string& rule, const Env& env) {
  auto loaded = LoadLikeTheAgent(config_dir, state_path);
  if (!loaded) {
    std::fprintf(env.err, "%s: configuration refused:\n%s\n", kProgram,
                 loaded.error().Text().c_str());
    return 1;
  }
  if (const std::string received = ReceivedDir(state_path); !received.empty()) {
    Print(env.out,
          "rules\tthe controller's bundle under " + received + ", with the local agent.yaml\n");
  }
  replay::Options options;
  options.since_nanos = window_ns;
  options.now_unix_nanos = clock::SystemClock().NowUnixNanos();
  options.rule = rule;
  // A run of its own, not the service: it may hold what the memory ceiling
  // gives the service's evidence at start.
  options.max_events =
      agent::CeilingFrom(loaded->agent.limits.memory, agent::MachineMemory()).bytes /
      agent::kStartBytesPerLine;
  auto exempt = ExemptTest(*loaded, options.now_unix_nanos, env);
  if (!exempt) {
    std::fprintf(env.err, "%s: %s\n", kProgram, exempt.error().message().c_str());
    return 1;
  }
  options.exempt = std::move(*exempt);
  auto report = replay::Run(*loaded, options);
  if (!report) {
    std::fprintf(env.err, "%s: %s\n", kProgram, report.error().message().c_str());
    return 1;
  }
  PrintDryRun(*report, env);
  KeepToTheEnd(std::move(*report));
  return 0;
}

}  // namespace korvantile::agentmain
