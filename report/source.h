// Source is where the report sender reads the bans that owe a report and
// records what became of each: the agent implements it over its own view of
// the state file. Owed is one report to send.
//
// Contract: Owed lists reports of bans with an id above the given one, in id
// order; bans that can never be reported are settled as refused by the source
// itself and left out, so fewer than n may come back while more exist.
// Renewed lists reopened reports after a (renewal time, id) mark, in that
// order, each with renewed_at set. Settle records one outcome word.
//
// Thread safety: LastID, Owed and Renewed are called from the sender's own
// task; Settle may be called from several send tasks at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/netaddr/addr.h"
#include "report/category.h"
#include "report/reset.h"

namespace korvantile::report {

struct Owed {
  int64_t id = 0;  // the ban
  netaddr::Addr ip;
  std::string rule;  // what decided the ban, for log lines
  std::vector<Category> categories;
  std::string comment;  // composed when the ban was made
  Time at{};            // the offence; for a renewal the last hit when known
  Time renewed_at{};    // when the report was reopened; zero for a first report
  bool again = false;   // the address was reported before, for an earlier ban
  bool skip = false;    // pass over without sending (only the cursor moves)
};

// A place in the list of renewals: renewal time, then ban id. Renewals of
// one second are told apart by id, so following the list by the last one
// taken never skips the rest of that second.
struct RenewalMark {
  Time at{};
  int64_t id = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // The newest ban id, 0 when there is none.
  virtual errors::Result<int64_t> LastID() = 0;
  virtual errors::Result<std::vector<report::Owed>> Owed(int64_t after_id, int n) = 0;
  virtual errors::Result<std::vector<report::Owed>> Renewed(RenewalMark after, int n) = 0;
  virtual errors::Status Settle(int64_t id, std::string_view outcome, std::string_view detail,
                                int64_t score, Time at) = 0;
};

}  // namespace korvantile::report
