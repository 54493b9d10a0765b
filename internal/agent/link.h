// The controller link as the agent runs it: the link's options filled from
// the agent (its own view of the state file, the controller's address, the
// received directory, the wake queue, the handler) and the functions that
// reach into the main loop's state on the link's behalf. Store changes, the
// watched offenders, the live hit counts and their return, the departures
// and the backfill each pack their work into one function that the
// handler's Do runs on the main loop; the source-port lookup is the
// attribution index's own, which locks itself. The watched offenders are
// written into the list the link keeps, reusing its entries' storage.
//
// When Do fails, the functions with a result give an empty list and the
// return of hit counts does nothing.
//
// Thread safety: LinkOptions runs on the loop's task at start-up; the
// functions it builds are called from the link's tasks. The conversions
// below are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "internal/control/loop.h"
#include "internal/control/records.h"
#include "internal/eval/evaluator.h"
#include "internal/log/log.h"
#include "internal/store/store.h"

namespace korvantile::agent {

class Agent;
class ControlHandler;

// What the agent tells the controller it needs at least.
inline constexpr std::string_view kMinController = "0.0.1";
// Entries of a backfill past which each minute goes as one summary line.
inline constexpr size_t kBackfillEntries = 5000;

// The link's options over the agent, its handler and the link's own view.
control::Options LinkOptions(Agent& agent, ControlHandler& handler, store::Store& view);

// The link task: runs the link until stop; an error while the agent runs is
// logged, and the link is not started again.
void RunLink(std::stop_token stop, control::Options options, log::Logger log);

// Drained flow counts as hit counts: one per key and kind, the exempt part
// being the whole count when exempt(key) says so.
std::vector<control::HitCount> HitCountsOf(const eval::FlowTable& flow,
                                           const std::function<bool(std::string_view)>& exempt);
// Hit counts handed back, summed by key and kind (exempt parts dropped).
eval::FlowTable FlowTableOf(const std::vector<control::HitCount>& counts);
// Backfilled minutes as hit counts: per key and kind, until the list holds
// kBackfillEntries; then each further minute as one summary line.
std::vector<control::HitCount> BackfillOf(const std::map<int64_t, eval::FlowTable>& minutes);

}  // namespace korvantile::agent
