// The parts of the agent's housekeeping that keep state from one call to
// the next: the warnings it gives once (HealthWarnings) and the store's
// aggregate counts, computed on a side task of their own
// (AggregateRunner). The housekeeping step itself (Agent::CheckHealth)
// reads the counters and figures and writes the health row.
//
// Thread safety: both belong to the main loop. AggregateRunner runs one
// computation at a time on its own task, which touches only its own
// read-only view and aggregator and hands the result over on a queue of one
// slot; destroying the runner waits for a computation under way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/eval/evaluator.h"
#include "internal/log/log.h"
#include "internal/parse/engine.h"
#include "internal/queue/queue.h"
#include "internal/store/aggregator.h"
#include "internal/store/health.h"
#include "internal/store/store.h"

namespace korvantile::agent {

// A parser is looked at once it has seen this many lines, and called
// expensive above this average per line.
inline constexpr int64_t kParserCostLines = 200'000;
inline constexpr int64_t kParserCostPerLine = 1'000;
// A rule is looked at once it has counted this many hits, and called
// expensive above this average per hit.
inline constexpr int64_t kRuleCostHits = 200'000;
inline constexpr int64_t kRuleCostPerHit = 25'000;
// Reports owed at which the sender is said to fall behind, and at which it
// is said to have caught up.
inline constexpr int64_t kOwedPiling = 10'000;
inline constexpr int64_t kOwedDrained = 1'000;
// Unread bytes of the followed files at which reading is said to fall
// behind, and at which it is said to have caught up.
inline constexpr int64_t kBacklogBehind = 16ll << 20;
inline constexpr int64_t kBacklogCaughtUp = 1ll << 20;
// Aggregates are computed at most every 20 times their last cost, and at
// least this far apart.
inline constexpr int64_t kAggregateCostFactor = 20;
inline constexpr int64_t kMinAggregateInterval = 10'000'000'000;

// A duration as the cost warnings write it: "850ns", "1.5µs", "2.25ms",
// "30.5s", "1m30.5s", "2h0m0s".
std::string CostText(int64_t nanos);

// How long after a computation that cost `cost` the next one starts.
int64_t AggregateInterval(int64_t cost);

class HealthWarnings {
 public:
  explicit HealthWarnings(log::Logger logger) : log_(std::move(logger)) {}

  // The owed reports of a fresh aggregate result, with reporting set up.
  void Owed(int64_t owed);
  // The unread bytes of the followed files and the lines read per second.
  void Backlog(int64_t backlog, double lines_per_sec);
  // The enforcer's count of elements given up.
  void Abandoned(int64_t total);
  // Where the counters come from: each parser's or rule's in name order,
  // as parse::Engine::EachStats and eval::Evaluator::EachStats give them.
  template <typename Stats>
  using Source =
      std::function<void(const std::function<void(const std::string&, const Stats&)>&)>;
  // Brings *costs, the health record's parser costs, to the counters in
  // place: nothing is made or freed while the names stay the same, where a
  // record of 100,000 rules anew cost a tree of them every 2 seconds. A
  // parser found expensive is said once per run.
  void Parsers(const Source<parse::Stats>& stats, std::map<std::string, store::ParserCost>* costs);
  // The same for the rule costs; a rule found expensive is said once.
  void Rules(const Source<eval::RuleStats>& stats, std::map<std::string, store::RuleCost>* costs);

 private:
  log::Logger log_;
  bool piling_ = false;
  bool behind_ = false;
  int64_t abandoned_ = 0;  // the count last said
  // Parser names, and "rule " and a rule's name, already said expensive.
  std::set<std::string> warned_;
};

class AggregateRunner {
 public:
  // view: the aggregates' own read-only view, marked detect-only on a
  // machine that observes; nullopt when none could be opened (then nothing
  // is ever computed).
  AggregateRunner(std::optional<store::Store> view, const clock::Clock& clock, log::Logger logger);
  ~AggregateRunner();
  AggregateRunner(const AggregateRunner&) = delete;
  AggregateRunner& operator=(const AggregateRunner&) = delete;

  // Takes a finished computation's result without waiting, then starts the
  // next one when none runs and its interval has passed. reporting: the
  // report counts are read too. True when a good result was taken.
  bool Run(int64_t now, bool reporting);

  const store::Aggregates& aggregates() const { return aggs_; }
  // Unix nanoseconds at which the kept result was taken; 0: none yet.
  int64_t taken_at() const { return taken_at_; }
  int64_t cost() const { return cost_; }
  // The view; null when none opened. Its Drain and Resume are safe beside
  // a computation under way.
  store::Store* view() { return view_ ? &*view_ : nullptr; }

 private:
  struct Result {
    store::Aggregates aggs;
    int64_t cost = 0;
    std::optional<errors::Error> err;
  };
  Result Compute(int64_t now, bool reporting);

  const clock::Clock& clock_;
  log::Logger log_;
  std::optional<store::Store> view_;
  std::optional<store::Aggregator> aggregator_;  // over view_
  store::Aggregates aggs_;
  int64_t taken_at_ = 0;
  int64_t cost_ = 0;
  bool running_ = false;
  queue::Queue<Result> done_{1};
  // Declared last: it is joined before what it uses goes.
  std::jthread task_;
};

}  // namespace korvantile::agent
