// Health is the agent's heartbeat: counters of its work, its memory, the
// state of enforcement and the precomputed aggregates, saved every few
// seconds as one JSON object in the single row of the health table and read
// by the operator's tool and the controller link.
//
// The JSON is compact, its members in the order of the fields below, table
// keys in ascending byte order; "feeds", "parser_cost" and "rule_cost" are
// left out when empty, "expired" and "evicted" when 0, "reporting" when
// unknown. Reading accepts
// missing members (they read as zero) and ignores members it does not know,
// so agents and tools of neighbouring versions read each other's rows; a
// member of the wrong type is a fault naming it.
//
// Plain values; the functions are pure and safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/store/time.h"

namespace korvantile::store {

// One published list as the agent applied it.
struct FeedStat {
  std::string name;
  int64_t entries = 0;
  int64_t dropped = 0;  // entries left out (protected)
  int64_t packets = 0;  // packets dropped through the list
  int64_t bytes = 0;
  std::string applied;  // RFC 3339

  bool operator==(const FeedStat&) const = default;
};

// The processor time one parser took.
struct ParserCost {
  int64_t lines = 0;
  int64_t cpu_micros = 0;

  bool operator==(const ParserCost&) const = default;
};

// The work and processor time of one rule.
struct RuleCost {
  int64_t hits = 0;
  int64_t triggers = 0;
  int64_t cpu_micros = 0;

  bool operator==(const RuleCost&) const = default;
};

// Three per-minute load averages: over 1, 5 and 15 minutes.
using LoadAvg = std::array<double, 3>;

// The counts over sanctions the agent precomputes and carries in its
// heartbeat. Every count but historical_rows and the report counts is over
// the rows whose enforced flag the view counts.
struct Aggregates {
  int64_t active_total = 0;
  int64_t active_ranges = 0;
  int64_t historical_rows = 0;               // every row, whatever its state
  std::map<std::string, int64_t> by_origin;  // active sanctions per origin
  int64_t new_1h = 0;
  int64_t new_24h = 0;
  int64_t new_7d = 0;
  int64_t new_today = 0;      // since local midnight
  int64_t new_today_utc = 0;  // since UTC midnight
  // Started in the last 1, 5 and 15 minutes: the ban rate of the file,
  // which a reader brings forward with the other counts.
  int64_t new_1m = 0;
  int64_t new_5m = 0;
  int64_t new_15m = 0;
  LoadAvg unban_load{};  // sanction ends per minute
  int64_t report_owed = 0;
  int64_t report_sent = 0;
  int64_t report_duplicate = 0;
  int64_t report_refused = 0;  // "malformed" and "unauthorized"
  // What the counts were taken over, for a reader to tell whether the state
  // file changed since: the moment they hold at (Unix seconds), the highest
  // sanction id they took in, and the latest change of a row they saw (its
  // updated_at). 0 in the counts of an agent that kept none.
  int64_t counted_at = 0;
  int64_t counted_id = 0;
  int64_t counted_change = 0;

  bool operator==(const Aggregates&) const = default;
};

struct Health {
  Time updated_at{};  // the save's second; never in the JSON
  std::chrono::nanoseconds uptime{0};
  int64_t lines_read = 0;
  std::vector<FeedStat> feeds;
  int64_t bytes_read = 0;
  int64_t hits = 0;
  int64_t bans = 0;
  int64_t absorbed = 0;  // triggers absorbed by an active ban
  int64_t withheld = 0;  // triggers whose sanction the decider withheld
  int64_t exemptions = 0;
  int64_t errors = 0;
  int64_t pending_verdicts = 0;
  int64_t read_lag_bytes = 0;
  double lines_per_sec = 0;
  int64_t rss_bytes = 0;
  int64_t heap_bytes = 0;
  int64_t tasks = 0;  // concurrent tasks of the agent process
  int64_t eval_groups = 0;
  int64_t eval_events = 0;
  int64_t shed = 0;
  int64_t expired = 0;
  int64_t evicted = 0;
  int64_t unenforced = 0;
  int64_t unremoved = 0;  // lifts the kernel has not taken yet
  int64_t retried = 0;
  int64_t abandoned = 0;
  int64_t index_entries = 0;
  int64_t index_misses = 0;
  bool observing = false;  // the machine is in detect-only state
  // Whether the agent's configuration names a reporting provider; nullopt
  // in the record of an agent that did not say (left out of the JSON).
  std::optional<bool> reporting;
  int64_t rules_armed = 0;
  int64_t rules_total = 0;
  int64_t blocked_packets = 0;
  int64_t blocked_bytes = 0;
  bool table_present = false;
  // The last audit of the kernel against the record: ban elements the
  // kernel held, and those the bans in force must give it for certain; -1
  // (left out of the JSON) until the first audit. The audits taken since
  // the agent started (left out while 0).
  int64_t kernel_elements = -1;
  int64_t record_elements = -1;
  int64_t kernel_audits = 0;
  Aggregates aggregates;
  int64_t aggregates_at = 0;  // Unix seconds of their computation; 0 = none yet
  std::chrono::milliseconds aggregate_cost{0};
  LoadAvg lines_load{};
  LoadAvg hits_load{};
  LoadAvg bans_load{};
  std::map<std::string, ParserCost> parsers;
  std::map<std::string, RuleCost> rules;

  bool operator==(const Health&) const = default;
};

// The JSON text of the record (updated_at left out).
errors::Result<std::string> EncodeHealth(const Health& health);
// The record of a JSON text; updated_at stays zero.
errors::Result<Health> DecodeHealth(std::string_view json);

// Encodes the records of one agent's beats one after another, the text of
// EncodeHealth each time: a record that differs from the last one only in
// its uptime (an idle agent's beat) is not encoded again, its text is the
// last one's with the new uptime, the first member. Not safe for
// concurrent use.
class HealthEncoder {
 public:
  errors::Result<std::string> Encode(const Health& health);

 private:
  bool have_ = false;
  Health last_;       // the last record encoded whole
  std::string rest_;  // its text after the uptime
};

}  // namespace korvantile::store
