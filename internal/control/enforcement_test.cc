/*
 * Pins the mapping in two parts: a table derives state and active from edits to one base
 * heartbeat, and a second test covers copied figures and the message built without a heartbeat.
 */
#include "internal/control/enforcement.h"

#include <gtest/gtest.h>

namespace korvantile::control {
namespace {

TEST(Enforcement, StateAndActiveFromTheHeartbeat) {
  // The two counts differ, 7 for the decider and 9 for the aggregates, so active shows which
  // source was used.
  store::Health base;
  base.rules_total = 4;
  base.rules_armed = 2;
  base.index_entries = 7;
  base.aggregates.active_total = 9;
  struct Case {
    const char* name;
    std::function<void(store::Health&)> edit;
    std::string state;
    int64_t active;
  };
  // With no rule armed the state turns detect-only yet active stays 7, because only observing
  // forces it to 0.
  const Case cases[] = {
      {"enforcing, no aggregates yet: the decider's count", [](store::Health&) {}, "on", 7},
      {"enforcing with aggregates", [](store::Health& h) { h.aggregates_at = 100; }, "on", 9},
      {"observing", [](store::Health& h) { h.observing = true; }, "detect-only", 0},
      {"no rule armed", [](store::Health& h) { h.rules_armed = 0; }, "detect-only", 7},
      {"no rules at all", [](store::Health& h) { h.rules_total = 0, h.rules_armed = 0; }, "on", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so no change leaks into the next.
    store::Health h = base;
    c.edit(h);
    v1::Enforcement e = EnforcementOf(h, {"203.0.113.5"});
    EXPECT_EQ(e.state(), c.state);
    EXPECT_EQ(e.active(), c.active);
    EXPECT_EQ(e.addresses_size(), 1);
  }
}

TEST(Enforcement, FiguresAndNoHeartbeat) {
  store::Health h;
  // One millisecond short of 91 seconds, so rounding up would fail the check.
  h.uptime = std::chrono::milliseconds(90999);
  h.lines_read = 10;
  h.lines_load = {1.5, 2, 3};
  h.bans_load = {0.25, 0, 0};
  h.rss_bytes = 4096;
  v1::Enforcement e = EnforcementOf(h, {});
  EXPECT_EQ(e.uptime_seconds(), 90);
  EXPECT_EQ(e.lines(), 10);
  EXPECT_EQ(e.lines_per_minute(), 1.5);
  EXPECT_EQ(e.bans_per_minute(), 0.25);
  EXPECT_EQ(e.memory_rss_bytes(), 4096);
  EXPECT_EQ(e.owed_reports(), 0);

  v1::Enforcement none = EnforcementOf(std::nullopt, {"2001:db8::1", "203.0.113.5"});
  EXPECT_EQ(none.state(), "");
  EXPECT_EQ(none.addresses_size(), 2);
  EXPECT_EQ(none.lines(), 0);
}

}  // namespace
}  // namespace korvantile::control
