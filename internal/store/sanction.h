// Sanction is one decision about one value: a timed ban in the kernel, or on
// a machine that only observes, the record of a ban that would have been
// made. One Sanction is one row of the sanctions table.
//
// A sanction is active at t when start <= t <= end, both bounds inclusive.
// Times of "never" are the zero Time. A plain value; copies are independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netaddr/prefix.h"
#include "internal/store/time.h"

namespace korvantile::store {

struct Sanction {
  int64_t id = 0;               // row id; 0 before the row is stored
  netaddr::Prefix value;        // the target, canonical
  std::vector<uint16_t> ports;  // ports the ban is limited to; empty = all
  std::string origin;           // the rule's name, or "fleet:" and the fleet source
  std::string threshold;        // which threshold fired, e.g. "5/10m"; "" = none
  int64_t need = 0;   // points to reach when not the threshold's count; 0 = the threshold's
  int64_t prior = 0;  // earlier bans the policy counted at the decision
  Time start{};
  Time end{};                     // a lift pulls it back to the lift's moment
  bool enforced = false;          // banned in the kernel, or recorded only
  int64_t hits = 0;               // triggers this sanction answered
  Time last_hit{};                // zero = never
  std::string report_comment;     // report text composed at decision time; "" = nothing to report
  std::string report_categories;  // filled by the report queries and SanctionsAfter only
  std::string report_state;       // report outcome, "" while none
  Time report_at{};               // zero = never
  int64_t report_score = 0;
  std::string report_detail;
  Time report_renewed_at{};  // zero = never
  Time updated_at{};         // the row's last change; filled by the change feed only
  std::string lifted_by;     // "" = not lifted
  std::string lift_reason;

  bool ActiveAt(Time t) const { return start <= t && t <= end; }

  // The short report status the operator's tool prints: "sent", "dup",
  // "refused" (malformed or unauthorized), "owed" (no outcome yet and a
  // text to send), "-" (nothing to report); any other state, such as
  // "withdrawn", as it is stored.
  std::string_view Reported() const {
    if (report_state == "sent") return "sent";
    if (report_state == "duplicate") return "dup";
    if (report_state == "malformed" || report_state == "unauthorized") return "refused";
    if (report_state.empty()) return report_comment.empty() ? "-" : "owed";
    return report_state;
  }
};

// A place in the change feed: a row's update time, then its id. Rows of one
// second are told apart by id, so a reader that follows the feed by the
// last row it took skips none of the rest of that second.
struct ChangeMark {
  Time at{};
  int64_t id = 0;

  bool After(const ChangeMark& o) const { return at != o.at ? at > o.at : id > o.id; }
};

// A sanction read by the report queries, its report_categories filled.
using Reportable = Sanction;

}  // namespace korvantile::store
