// JudgedBefore tells the replay at start which of its verdicts an earlier
// run of the agent judged already, from the state file: judging their lines
// again would lengthen a ban or undo an operator's lift. A verdict of rule R
// against a value counts as judged when its oldest line lies
// - at or before the end of a lifted ban of the value (whatever its rule:
//   the operator forgave what came before), or
// - at or before the start or last hit of a sanction of R for the value
//   (R judged those lines, and banned or recorded them), or
// - at or before the start or last hit of a ban of the value whose stored
//   evidence holds one of its lines (the ban answered the trigger, or
//   another rule's trigger on the same lines: one row answers every rule
//   while it runs, under the origin of the rule that lengthened it last).
// Lines no run judged, such as a new log's lines of another rule, are not.
// The state file keeps whole seconds: lines of the stored second count as
// judged.
//
// Each value's history is read once and kept, at most max_histories values
// at once (kMaxHistories unless given): past that the kept histories are dropped whole and read again
// when asked (a flood's log gives one verdict per offender, and keeping
// every one would hold the state file in memory). A value whose history
// cannot be read counts as judged (left as it is), and the failure is
// counted for one line in the log.
//
// Belongs to the main loop, which owns the store handle.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/errors/error.h"
#include "internal/replay/replay.h"
#include "internal/store/store.h"

namespace korvantile::agent {

class JudgedBefore {
 public:
  // Values whose histories are kept at once.
  static constexpr size_t kMaxHistories = 65536;

  explicit JudgedBefore(store::Store& st, size_t max_histories = kMaxHistories)
      : store_(st), max_histories_(max_histories) {}

  bool operator()(const replay::Verdict& v);

  // Values whose history could not be read, and the first such error.
  int64_t unread() const { return unread_; }
  const errors::Error& first_error() const { return first_error_; }

 private:
  // Of a stored sanction, what tells whether it judged a verdict's lines.
  struct Ban {
    int64_t id = 0;
    std::string origin;
    bool enforced = false;
    int64_t judged_until = 0;  // Unix nanoseconds: the end of its start's or last hit's second
    std::optional<std::vector<store::EvidenceLine>> evidence;  // read when first needed
  };
  struct History {
    bool unread = false;
    int64_t lifted_until = 0;  // Unix nanoseconds; 0: never lifted
    std::vector<Ban> bans;
  };

  History& HistoryOf(const std::string& value);
  // Whether a line of v is among the ban's stored evidence.
  bool SharesEvidence(Ban& ban, const replay::Verdict& v);
  void Unread(errors::Error err);

  store::Store& store_;
  const size_t max_histories_;
  std::unordered_map<std::string, History> by_value_;
  int64_t unread_ = 0;
  errors::Error first_error_;
};

}  // namespace korvantile::agent
