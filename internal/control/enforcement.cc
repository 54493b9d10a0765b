/*
 * Builds the message in one pass over the heartbeat, deriving state and active and copying the
 * other figures across; a missing heartbeat leaves them at their protobuf defaults.
 */
#include "internal/control/enforcement.h"

#include <chrono>

namespace korvantile::control {

v1::Enforcement EnforcementOf(const std::optional<store::Health>& health,
                              std::vector<std::string> addresses) {
  v1::Enforcement e;
  for (std::string& a : addresses) e.add_addresses(std::move(a));
  if (!health) return e;
  const store::Health& h = *health;
  // Zero armed counts as detect-only only when rules are loaded: 0 of 4 is "detect-only", 0 of 0
  // stays "on".
  const bool detect_only = h.observing || (h.rules_total > 0 && h.rules_armed == 0);
  e.set_state(detect_only ? "detect-only" : "on");
  if (h.observing) {
    e.set_active(0);
  } else if (h.aggregates_at > 0) {
    e.set_active(h.aggregates.active_total);
  } else {
    e.set_active(h.index_entries);
  }
  e.set_lines(h.lines_read);
  e.set_hits(h.hits);
  e.set_bans(h.bans);
  // The cast drops the fraction, so 90999 ms is sent as 90.
  e.set_uptime_seconds(std::chrono::duration_cast<std::chrono::seconds>(h.uptime).count());
  e.set_read_lag_bytes(h.read_lag_bytes);
  e.set_memory_rss_bytes(h.rss_bytes);
  e.set_eval_groups(h.eval_groups);
  e.set_pending_verdicts(h.pending_verdicts);
  e.set_lines_per_minute(h.lines_load[0]);
  e.set_hits_per_minute(h.hits_load[0]);
  e.set_bans_per_minute(h.bans_load[0]);
  e.set_shed(h.shed);
  e.set_errors(h.errors);
  return e;
}

}  // namespace korvantile::control
