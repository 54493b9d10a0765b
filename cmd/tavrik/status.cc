// The status verb: a summary of this machine's agent as key and value lines.
// While the heartbeat is fresh and no ban was made or lifted since the
// agent counted, it prints the counts the agent precomputed; otherwise it
// brings a running agent's last counts forward by what changed in the
// state file since, and counts the file whole when no agent runs.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/agent_presence.h"
#include "cmd/tavrik/verbs.h"
#include "config/machine.h"
#include "internal/store/aggregator.h"
#include "internal/store/stats.h"
#include "internal/text/quote.h"

namespace korvantile::tavrik {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr int64_t kMillisecondNs = 1'000'000;
// A clock skew beyond this many seconds is named, either way.
constexpr int64_t kSkewToleranceSeconds = 30;

constexpr std::string_view kSections[] = {"bans", "agent", "kernel", "store", "rules", "reports"};

}  // namespace

// Every key the verb can print, in the order of its sections; some only
// when they have something to say (kernel_missing, shed, unremoved, ...).
const std::vector<std::string_view>& StatusKeys() {
  static const std::vector<std::string_view> keys = {
      "enforcement",
      "active_bans",
      "active_addresses",
      "active_ranges",
      "new_1h",
      "new_24h",
      "new_7d",
      "new_today",
      "new_today_utc",
      "bans_per_min",
      "unbans_per_min",
      "reports_owed",
      "reports_sent",
      "reports_duplicate",
      "reports_refused",
      "agent_running",
      "lines_read",
      "read_lag",
      "lines_per_min",
      "hits_per_min",
      "rules_armed",
      "memory_rss",
      "memory_heap",
      "eval_groups",
      "eval_events",
      "tasks",
      "shed",
      "unenforced",
      "unremoved",
      "exemptions",
      "withheld",
      "config",
      "state",
      "controller_version",
      "controller_revision",
      "controller_sync",
      "controller_clock",
      "controller_error",
      "nft_table",
      "blocked_packets",
      "blocked_bytes",
      "kernel_missing",
      "state_file",
      "state_size",
      "history_rows",
      "counts_age",
      "counts_cost",
  };
  return keys;
}

namespace {

// The keys named after a published list, a report state or a rule.
constexpr std::string_view kKeyFamilies[] = {"feed_", "reports_", "rule_"};

bool IsStatusKey(std::string_view w) {
  const auto& keys = StatusKeys();
  return std::find(keys.begin(), keys.end(), w) != keys.end() ||
         std::any_of(std::begin(kKeyFamilies), std::end(kKeyFamilies),
                     [&](std::string_view f) { return w.size() > f.size() && w.starts_with(f); });
}

std::string KnownKeys() {
  std::string out;
  for (std::string_view k : StatusKeys()) out.append(out.empty() ? "" : " ").append(k);
  return out + " feed_<list> reports_<state> rule_<rule>";
}

// The form of a single status key: ^[a-z][a-z0-9_.-]*$.
bool IsKeyWord(std::string_view w) {
  if (w.empty() || w[0] < 'a' || w[0] > 'z') return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

// The counts the bans, store and rules sections print, from the heartbeat
// or from the state file.
struct Counts {
  int64_t active_total = 0;
  int64_t active_ranges = 0;
  int64_t historical_rows = 0;
  std::map<std::string, int64_t> by_origin;
  int64_t new_1h = 0, new_24h = 0, new_7d = 0, new_today = 0, new_today_utc = 0;
  store::LoadAvg bans{};
  store::LoadAvg unbans{};
};

Counts FromHeartbeat(const store::Health& h) {
  const store::Aggregates& a = h.aggregates;
  return Counts{a.active_total,  a.active_ranges, a.historical_rows, a.by_origin,
                a.new_1h,        a.new_24h,       a.new_7d,          a.new_today,
                a.new_today_utc, h.bans_load,     a.unban_load};
}

// The counts of the state file at now: a running agent's last counts
// brought forward by what changed in the file since they were taken (they
// cost what changed, however large the file), or counted whole when there
// are none to start from (a stopped agent's, or none at all).
errors::Result<Counts> FromStateFile(store::Store& db, const store::Health* running,
                                     store::Time now) {
  store::Aggregator counter(db);
  if (running != nullptr) counter.Resume(running->aggregates);
  auto counted = counter.Forward(now);
  if (!counted) return std::unexpected(std::move(counted.error()));
  store::Health forward;
  forward.aggregates = std::move(counted->aggregates);
  // The file's ban rate, from the bans started in each window.
  const store::Aggregates& a = forward.aggregates;
  forward.bans_load = {static_cast<double>(a.new_1m), static_cast<double>(a.new_5m) / 5,
                       static_cast<double>(a.new_15m) / 15};
  return FromHeartbeat(forward);
}

std::string Num(int64_t n) { return std::to_string(n); }

std::string Sections() {
  std::string names;
  for (std::string_view s : kSections) names.append(names.empty() ? "" : " ").append(s);
  return names;
}

// Everything one run of the verb looks at.
class Status {
 public:
  Status(store::Store& db, int64_t now_ns, const std::string& state_path, Output& out)
      : db_(db), now_ns_(now_ns), state_path_(state_path), out_(out) {}

  int Run(std::span<const std::string> words) {
    for (const std::string& w : words) {
      if (std::find(std::begin(kSections), std::end(kSections), w) != std::end(kSections)) {
        wanted_.push_back(w);
      } else if (words.size() == 1 && IsKeyWord(w) && IsStatusKey(w)) {
        out_.OnlyKey(w);
        single_key_ = true;
      } else if (words.size() == 1 && IsKeyWord(w)) {
        out_.Error(fmt::format("tavrik: unknown status key {} (keys: {}; or a section: {})\n",
                               text::Quote(w), KnownKeys(), Sections()));
        return 2;
      } else {
        out_.Error(fmt::format(
            "tavrik: unknown status section {} (sections: {}, or one key such as new_today)\n",
            text::Quote(w), Sections()));
        return 2;
      }
    }
    const int code = Print();
    if (single_key_ && !out_.OnlyKeyPrinted()) return 1;
    return code;
  }

 private:
  bool Wanted(std::string_view section) const {
    if (wanted_.empty()) return section != "reports";
    return std::find(wanted_.begin(), wanted_.end(), section) != wanted_.end();
  }
  store::Time Now() const { return store::FromUnixSeconds(now_ns_ / kSecondNs); }

  int Print() {
    if (auto h = db_.Health(); h && h->has_value()) health_ = std::move(**h);
    presence_ = ProbeAgent(state_path_);
    // The last health row of an agent that has stopped is no account of it.
    fresh_ = health_ && Fresh(*health_, now_ns_) && !presence_.stopped();
    // Counts taken before a ban was made or lifted are not shown as today's.
    usable_ = fresh_ && health_->aggregates_at > 0 &&
              !db_.ChangedSince(health_->aggregates).value_or(true);
    if (usable_) {
      counts_ = FromHeartbeat(*health_);
    } else if (Wanted("bans") || Wanted("store") || Wanted("rules")) {
      auto counts = FromStateFile(db_, fresh_ ? &*health_ : nullptr, Now());
      if (!counts) {
        out_.Error(fmt::format("tavrik: {}\n", counts.error().message()));
        return 1;
      }
      counts_ = std::move(*counts);
    }
    if (fresh_ && health_->observing) out_.Kv("enforcement", "DETECT-ONLY");
    if (Wanted("bans")) PrintBans();
    if (Wanted("agent")) {
      PrintPresence();
      if (fresh_) PrintAgentHealth();
      PrintAgentConfig();
    }
    if (Wanted("kernel") && fresh_) PrintKernel();
    if (Wanted("store")) PrintStore();
    if (Wanted("reports")) {
      if (int code = PrintReports(); code != 0) return code;
    }
    if (Wanted("rules")) PrintRules();
    return 0;
  }

  void PrintBans() {
    const Counts& c = counts_;
    out_.Kv("active_bans", Num(c.active_total));
    out_.Kv("active_addresses", Num(c.active_total - c.active_ranges));
    out_.Kv("active_ranges", Num(c.active_ranges));
    out_.Kv("new_1h", Num(c.new_1h));
    out_.Kv("new_24h", Num(c.new_24h));
    out_.Kv("new_7d", Num(c.new_7d));
    out_.Kv("new_today", Num(c.new_today));
    out_.Kv("new_today_utc", Num(c.new_today_utc));
    out_.Kv("bans_per_min", Rate(c.bans[0], c.bans[1], c.bans[2]));
    out_.Kv("unbans_per_min", Rate(c.unbans[0], c.unbans[1], c.unbans[2]));
    if (!fresh_) return;
    const store::Aggregates& a = health_->aggregates;
    if (a.report_owed + a.report_sent + a.report_duplicate + a.report_refused <= 0) return;
    out_.Kv("reports_owed", Num(a.report_owed));
    out_.Kv("reports_sent", Num(a.report_sent));
    if (a.report_duplicate > 0) out_.Kv("reports_duplicate", Num(a.report_duplicate));
    if (a.report_refused > 0) out_.Kv("reports_refused", Num(a.report_refused));
  }

  // Whether an agent runs on the state file now (by its lock, not its last
  // health row), and when it last wrote its health.
  void PrintPresence() {
    std::string said;
    switch (presence_.state) {
      case AgentPresence::State::kRunning:
        said = presence_.pid.empty() ? "yes" : "yes, pid " + presence_.pid;
        break;
      case AgentPresence::State::kStopped:
        said = "NO";
        break;
      case AgentPresence::State::kUnknown:
        said = "unknown (" + Printable(presence_.error) + ")";
        break;
    }
    if (!presence_.running() && health_) {
      said += " — last health " +
              Compact(now_ns_ - store::UnixSeconds(health_->updated_at) * kSecondNs) + " ago";
    }
    out_.Kv("agent_running", said);
  }

  void PrintAgentHealth() {
    const store::Health& h = *health_;
    out_.Kv("lines_read", Num(h.lines_read));
    for (const store::FeedStat& f : h.feeds) {
      out_.Kv("feed_" + f.name,
              fmt::format("{} entries, {} packets dropped{}", f.entries, f.packets,
                          f.dropped > 0 ? fmt::format(", {} left out (protected)", f.dropped)
                                        : std::string()));
    }
    out_.Kv("read_lag", BytesH(h.read_lag_bytes));
    out_.Kv("lines_per_min", Rate(h.lines_load[0], h.lines_load[1], h.lines_load[2]));
    out_.Kv("hits_per_min", Rate(h.hits_load[0], h.hits_load[1], h.hits_load[2]));
    out_.Kv("rules_armed", fmt::format("{}/{}", h.rules_armed, h.rules_total));
    out_.Kv("memory_rss", BytesH(h.rss_bytes));
    out_.Kv("memory_heap", BytesH(h.heap_bytes));
    out_.Kv("eval_groups", Num(h.eval_groups));
    out_.Kv("eval_events", Num(h.eval_events));
    out_.Kv("tasks", Num(h.tasks));
    if (h.shed > 0) out_.Kv("shed", Num(h.shed));
    if (h.unenforced > 0) out_.Kv("unenforced", Num(h.unenforced));
    if (h.unremoved > 0) out_.Kv("unremoved", Num(h.unremoved));
    out_.Kv("exemptions", Num(h.exemptions));
    if (h.withheld > 0) out_.Kv("withheld", Num(h.withheld));
  }

  // ", received 2026-03-01 14:05 UTC" from the received bundle's directory,
  // or nothing when it cannot be looked at.
  std::string Received() const {
    const std::filesystem::path dir = std::filesystem::path(state_path_).parent_path() / "received";
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return "";
    const time_t t = st.st_mtim.tv_sec;
    struct tm utc {};
    if (::gmtime_r(&t, &utc) == nullptr) return "";
    return fmt::format(", received {:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", utc.tm_year + 1900,
                       utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min);
  }

  std::string EnrolledState() const {
    config::Machine machine;
    if (!config::ReadMachine(config::MachineFile(state_path_), &machine) || machine.state.empty())
      return "watching (nothing heard from the controller yet — the rules record)";
    return machine.state + " (controller, heard " +
           (machine.heard_at.empty() ? "-" : machine.heard_at) + ")";
  }

  void PrintAgentConfig() {
    auto row = db_.Enrolment();
    if (!row) return;
    const store::Enrolment& e = *row;
    if (!e.Enrolled()) {
      out_.Kv("config", "local — agent.yaml and the rules under it decide");
      if (fresh_)
        out_.Kv("state", std::string(health_->observing ? "detect-only" : "on") + " (agent.yaml)");
      return;
    }
    const std::string revision = e.config_revision.empty() ? "-" : e.config_revision;
    out_.Kv("config", "controller (revision " + revision + Received() +
                          ") — local rules, parsers and policies not read");
    out_.Kv("state", EnrolledState());
    out_.Kv("controller_version", e.controller_version.empty() ? "-" : e.controller_version);
    out_.Kv("controller_revision", revision);
    out_.Kv("controller_sync",
            e.last_sync == store::Time{}
                ? "never"
                : Compact(now_ns_ - store::UnixSeconds(e.last_sync) * kSecondNs) + "_ago");
    if (e.clock_skew > kSkewToleranceSeconds || e.clock_skew < -kSkewToleranceSeconds)
      out_.Kv("controller_clock", "OFF_BY_" + Compact(e.clock_skew * kSecondNs) + "_(check_NTP)");
    if (!e.last_error.empty()) out_.Kv("controller_error", Printable(e.last_error));
  }

  void PrintKernel() {
    const store::Health& h = *health_;
    if (h.observing) {
      out_.Kv("nft_table", "none");
      return;
    }
    out_.Kv("blocked_packets", Num(h.blocked_packets));
    out_.Kv("blocked_bytes", BytesH(h.blocked_bytes));
    if (!h.table_present) out_.Kv("nft_table", "MISSING");
    // The agent's last audit of the kernel against the record.
    if (h.kernel_elements >= 0 && h.record_elements > h.kernel_elements) {
      out_.Kv("kernel_missing", fmt::format("{} of {} ban elements in force (kernel {})",
                                            h.record_elements - h.kernel_elements,
                                            h.record_elements, h.kernel_elements));
    }
  }

  void PrintStore() {
    out_.Kv("state_file", state_path_);
    out_.Kv("state_size", BytesH(StateSize(state_path_)));
    out_.Kv("history_rows", Num(counts_.historical_rows));
    if (!usable_) return;
    out_.Kv("counts_age", Compact(now_ns_ - health_->aggregates.counted_at * kSecondNs));
    out_.Kv("counts_cost", Compact(health_->aggregate_cost.count() * kMillisecondNs));
  }

  int PrintReports() {
    auto tally = db_.ReportCounts();
    if (!tally) {
      out_.Error(fmt::format("tavrik: {}\n", tally.error().message()));
      return 1;
    }
    out_.Kv("reports_owed", Num(tally->owed));
    for (const auto& [state, n] : tally->by_state) out_.Kv("reports_" + state, Num(n));
    return 0;
  }

  void PrintRules() {
    std::map<std::string, int64_t> by_origin = counts_.by_origin;
    if (fresh_) {
      for (const auto& [rule, cost] : health_->rules) by_origin.try_emplace(rule, 0);
    }
    std::vector<std::pair<std::string, int64_t>> rows(by_origin.begin(), by_origin.end());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [origin, n] : rows) out_.Kv("rule_" + origin, Num(n));
  }

  store::Store& db_;
  const int64_t now_ns_;
  const std::string& state_path_;
  Output& out_;
  std::vector<std::string> wanted_;
  bool single_key_ = false;
  std::optional<store::Health> health_;
  AgentPresence presence_;
  bool fresh_ = false;
  bool usable_ = false;
  Counts counts_;
};

}  // namespace

bool Fresh(const store::Health& health, int64_t now_ns) {
  return now_ns - store::UnixSeconds(health.updated_at) * kSecondNs <= kFreshHeartbeatNs;
}

int CmdStatus(store::Store& db, int64_t now_ns, const std::string& state_path,
              std::span<const std::string> words, Output& out) {
  return Status(db, now_ns, state_path, out).Run(words);
}

}  // namespace korvantile::tavrik
