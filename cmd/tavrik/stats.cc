// The stats verb: the agent's last heartbeat in full, even an old one,
// with the processor cost of each parser and rule, costliest first. It
// counts nothing in the state file.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cmd/tavrik/agent_presence.h"
#include "cmd/tavrik/verbs.h"

namespace korvantile::tavrik {
namespace {

// Turns the newest heartbeat row into key and value lines in a fixed order. CmdStats reads the row
// from the store, asks ProbeAgent whether the agent's lock is still held, and from both picks
// live, stale or stopped for the first line. The figures after that come straight from the row,
// except the state file's path and size. The two cost tables go through ByCost for their order and
// AvgMicros for their averages.
constexpr int64_t kSecondNs = 1'000'000'000;

// The names of a cost table, highest processor time first, ties by name.
template <typename Cost>
std::vector<std::string> ByCost(const std::map<std::string, Cost>& table) {
  // The map hands out its entries in name order, so the rows start out sorted by name.
  std::vector<std::pair<std::string, int64_t>> rows;
  rows.reserve(table.size());
  for (const auto& [name, cost] : table) rows.emplace_back(name, cost.cpu_micros);
  // The sort must be stable: equal costs keep the map's name order, so nginx comes before sshd
  // when both cost 1234.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> names;
  names.reserve(rows.size());
  for (auto& row : rows) names.push_back(std::move(row.first));
  return names;
}

// Microseconds per item with two decimals: "1.23us"; "0us" for no items.
std::string AvgMicros(int64_t total, int64_t count) {
  // A parser or rule that has handled nothing would otherwise divide by zero.
  if (count == 0) return "0us";
  // The division is done in doubles to keep the fraction: 5 over 10 gives 0.50us, where integers
  // would give 0.
  return fmt::format("{:.2f}us", static_cast<double>(total) / static_cast<double>(count));
}

std::string Num(int64_t n) { return std::to_string(n); }

}  // namespace

int CmdStats(store::Store& db, int64_t now_ns, const std::string& state_path, Output& out) {
  auto row = db.Health();
  if (!row) {
    out.Error(fmt::format("tavrik: {}\n", row.error().message()));
    return 1;
  }
  // The result wraps an optional: an error means the read failed, while an empty value means no
  // heartbeat was saved, which is no failure and exits 0.
  if (!row->has_value()) {
    out.Print("agent none\n");
    return 0;
  }
  // This refers into row, which must stay alive until the last line is printed.
  const store::Health& h = **row;
  const AgentPresence presence = ProbeAgent(state_path);
  // Both tests are needed, since a heartbeat may still be fresh just after its agent stopped. A
  // presence that cannot be told counts as live here, as it is not stopped.
  if (Fresh(h, now_ns) && !presence.stopped()) {
    out.Kv("agent", "live");
  } else {
    // Stopped takes precedence over stale, whatever the heartbeat's age.
    out.Kv("agent", presence.stopped() ? "stopped" : "stale");
    // The row keeps whole seconds and now_ns is in nanoseconds, hence the factor; an age of 91 s
    // prints as 1m31s.
    out.Kv("last_beat", Compact(now_ns - store::UnixSeconds(h.updated_at) * kSecondNs));
  }
  if (h.observing) out.Kv("enforcement", "DETECT-ONLY");
  out.Kv("uptime", Compact(h.uptime.count()));
  out.Kv("throughput", fmt::format("{:.0f}/s", h.lines_per_sec));
  out.Kv("read_lag", BytesH(h.read_lag_bytes));
  out.Kv("lines", Num(h.lines_read));
  out.Kv("bytes", BytesH(h.bytes_read));
  out.Kv("hits", Num(h.hits));
  out.Kv("bans", Num(h.bans));
  out.Kv("absorbed", Num(h.absorbed));
  out.Kv("withheld", Num(h.withheld));
  out.Kv("pending", Num(h.pending_verdicts));
  out.Kv("errors", Num(h.errors));
  out.Kv("shed", Num(h.shed));
  out.Kv("expired", Num(h.expired));
  out.Kv("evicted", Num(h.evicted));
  out.Kv("unenforced", Num(h.unenforced));
  out.Kv("unremoved", Num(h.unremoved));
  out.Kv("rules_armed", fmt::format("{}/{}", h.rules_armed, h.rules_total));
  out.Kv("retried", Num(h.retried));
  out.Kv("abandoned", Num(h.abandoned));
  out.Kv("blocked_packets", Num(h.blocked_packets));
  out.Kv("blocked_bytes", BytesH(h.blocked_bytes));
  out.Kv("nft_table", h.table_present ? "present" : "MISSING");
  out.Kv("index_entries", Num(h.index_entries));
  out.Kv("index_misses", Num(h.index_misses));
  out.Kv("memory_rss", BytesH(h.rss_bytes));
  out.Kv("memory_heap", BytesH(h.heap_bytes));
  out.Kv("eval_groups", Num(h.eval_groups));
  out.Kv("eval_events", Num(h.eval_events));
  out.Kv("tasks", Num(h.tasks));
  out.Kv("state_file", state_path);
  // The size is measured now, so it is current even under a stale heartbeat.
  out.Kv("state_size", BytesH(StateSize(state_path)));
  // The names come from this same map, so the lookup with at() cannot throw.
  for (const std::string& name : ByCost(h.parsers)) {
    const store::ParserCost& c = h.parsers.at(name);
    out.Kv("parser_cpu_" + name,
           fmt::format("{}/line {} lines", AvgMicros(c.cpu_micros, c.lines), c.lines));
  }
  for (const std::string& name : ByCost(h.rules)) {
    const store::RuleCost& c = h.rules.at(name);
    out.Kv("rule_cpu_" + name, fmt::format("{}/hit {} hits {} triggers",
                                           AvgMicros(c.cpu_micros, c.hits), c.hits, c.triggers));
  }
  return 0;
}

}  // namespace korvantile::tavrik
