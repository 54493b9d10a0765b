/*
 * Warns when the agent is under strain and counts its store beside the main loop. Each warning
 * keeps the state that stops it from repeating: a flag with separate start and end thresholds, the
 * last total, or the set of names already reported. The runner passes one result at a time through
 * done_: Run collects it, decides whether the next computation is due and starts Compute on a
 * task, whose measured cost sets the wait that follows.
 */
#include "internal/agent/health.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/agent/text_forms.h"

namespace korvantile::agent {
namespace {

constexpr int64_t kMicro = 1'000;
constexpr int64_t kMilli = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;

// v / unit with as many decimals as the remainder needs (unit a power of ten).
std::string Decimal(int64_t v, int64_t unit) {
  std::string out = std::to_string(v / unit);
  int64_t rem = v % unit;
  if (rem == 0) return out;
  // Adding unit keeps the leading zeros: for 1001 over 1000, rem is 1, 1 + 1000 gives "1001", and
  // dropping the first digit leaves "001", hence "1.001". The loop below ends because rem isn't 0
  // and so has a nonzero digit.
  std::string digits = std::to_string(rem + unit).substr(1);  // zero-padded
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string CostText(int64_t nanos) {
  if (nanos < 0) return std::string("-").append(CostText(-nanos));
  if (nanos == 0) return "0s";
  if (nanos < kMicro) return std::to_string(nanos) + "ns";
  if (nanos < kMilli) return Decimal(nanos, kMicro) + "µs";
  if (nanos < kSecond) return Decimal(nanos, kMilli) + "ms";
  const int64_t h = nanos / kHour;
  const int64_t m = nanos % kHour / kMinute;
  // For 90'500'000'000, h is 0, m is 1 and the remaining 30'500'000'000 becomes "30.5s", giving
  // "1m30.5s".
  const std::string s = Decimal(nanos % kMinute, kSecond) + "s";
  if (h > 0) return fmt::format("{}h{}m{}", h, m, s);
  if (m > 0) return fmt::format("{}m{}", m, s);
  return s;
}

int64_t AggregateInterval(int64_t cost) {
  return std::max(kAggregateCostFactor * cost, kMinAggregateInterval);
}

void HealthWarnings::Owed(int64_t owed) {
  // The gap between the thresholds keeps a wavering count quiet: 10,000 warns, 1,001 says nothing,
  // 1,000 ends the episode and rearms the warning.
  if (!piling_ && owed >= kOwedPiling) {
    piling_ = true;
    log_.Warn(
        "reports are piling up — the sender is failing or the allowance is short; tavrik report "
        "can drain the backlog",
        {{"owed", owed}});
  } else if (piling_ && owed <= kOwedDrained) {
    piling_ = false;
    log_.Info("report backlog drained", {{"owed", owed}});
  }
}

void HealthWarnings::Backlog(int64_t backlog, double lines_per_sec) {
  if (!behind_ && backlog >= kBacklogBehind) {
    behind_ = true;
    log_.Warn("falling behind on reads", {{"behind", HumanBytes(static_cast<uint64_t>(backlog))},
                                          {"rate", static_cast<int64_t>(lines_per_sec)}});
  } else if (behind_ && backlog <= kBacklogCaughtUp) {
    behind_ = false;
    log_.Info("caught up on reads");
  }
}

void HealthWarnings::Abandoned(int64_t total) {
  // A total that falls back says nothing until it passes the highest one reported. After 3, a
  // total of 5 logs 2 new.
  if (total <= abandoned_) return;
  log_.Warn("gave up elements the full retry queue could not hold — the store still holds them",
            {{"new", total - abandoned_}, {"total", total}});
  abandoned_ = total;
}

namespace {

// Brings a map to entries given in ascending order of their names (Put, then
// Finish), reusing the nodes of the names it holds already.
template <typename Value>
class InOrder {
 public:
  explicit InOrder(std::map<std::string, Value>* m) : m_(*m), at_(m->begin()) {}
  void Put(const std::string& name, const Value& v) {
    while (at_ != m_.end() && at_->first < name) at_ = m_.erase(at_);
    if (at_ != m_.end() && at_->first == name) {
      (at_++)->second = v;
      return;
    }
    // name sorts just before at_, which makes the hint exact, and inserting leaves at_ valid. With
    // b and d held, Put of c erases b and inserts before d.
    m_.emplace_hint(at_, name, v);
  }
  void Finish() { m_.erase(at_, m_.end()); }

 private:
  std::map<std::string, Value>& m_;
  typename std::map<std::string, Value>::iterator at_;
};

}  // namespace

void HealthWarnings::Parsers(const Source<parse::Stats>& stats,
                             std::map<std::string, store::ParserCost>* costs) {
  InOrder<store::ParserCost> out(costs);
  stats([&](const std::string& name, const parse::Stats& s) {
    out.Put(name, store::ParserCost{s.lines, s.cpu_nanos / kMicro});
    // The count test comes first and also rules out a division by zero. The average is truncated,
    // so 1,000.9 ns a line counts as 1,000 and isn't reported.
    if (s.lines < kParserCostLines || s.cpu_nanos / s.lines <= kParserCostPerLine) return;
    if (!warned_.insert(name).second) return;
    log_.Warn("parser is expensive — its prefilter lets too much through, or its pattern is heavy",
              {{"parser", name},
               {"avg_per_line", CostText(s.cpu_nanos / s.lines)},
               {"lines", s.lines}});
  });
  out.Finish();
}

void HealthWarnings::Rules(const Source<eval::RuleStats>& stats,
                           std::map<std::string, store::RuleCost>* costs) {
  InOrder<store::RuleCost> out(costs);
  stats([&](const std::string& name, const eval::RuleStats& s) {
    out.Put(name, store::RuleCost{s.hits, s.triggers, s.cpu_nanos / kMicro});
    if (s.hits < kRuleCostHits || s.cpu_nanos / s.hits <= kRuleCostPerHit) return;
    // The prefix keeps a rule apart from a parser of the same name in the shared set.
    if (!warned_.insert("rule " + name).second) return;
    log_.Warn("rule is expensive — a wide window or match is holding too much state",
              {{"rule", name}, {"avg_per_hit", CostText(s.cpu_nanos / s.hits)}, {"hits", s.hits}});
  });
  out.Finish();
}

AggregateRunner::AggregateRunner(std::optional<store::Store> view, const clock::Clock& clock,
                                 log::Logger logger)
    : clock_(clock), log_(std::move(logger)), view_(std::move(view)) {
  // Built from the member, as the parameter has been moved from.
  if (view_) aggregator_.emplace(*view_);
}

AggregateRunner::~AggregateRunner() {
  if (task_.joinable()) task_.join();
}

bool AggregateRunner::Run(int64_t now, bool reporting) {
  bool fresh = false;
  if (std::optional<Result> r = done_.TryTake()) {
    running_ = false;
    if (r->err) {
      // The last good aggregates and taken_at_ stay as they were, so with the interval already
      // past the next try starts in this same call.
      log_.Error("computing store aggregates failed", {{"err", *r->err}});
    } else {
      aggs_ = std::move(r->aggs);
      taken_at_ = now;
      cost_ = r->cost;
      fresh = true;
    }
  }
  if (running_ || !aggregator_) return fresh;
  if (taken_at_ != 0 && now - taken_at_ < AggregateInterval(cost_)) return fresh;
  running_ = true;
  if (task_.joinable()) task_.join();  // the last one has handed its result over
  // The push finds the slot empty: running_ is cleared only once a result is taken, so no second
  // task can have filled it.
  task_ = std::jthread([this, now, reporting] { (void)done_.TryPush(Compute(now, reporting)); });
  return fresh;
}

AggregateRunner::Result AggregateRunner::Compute(int64_t now, bool reporting) {
  const int64_t began = clock_.MonotonicNanos();
  Result r;
  auto next = aggregator_->Next(store::FromUnixSeconds(now / kSecond));
  if (!next) {
    r.err = std::move(next.error());
  } else {
    r.aggs = std::move(next->aggregates);
    if (reporting) {
      if (auto tally = view_->ReportCounts(); !tally) {
        // One failed count discards the whole result, as Run keeps no aggregates from a result
        // with an error.
        r.err = std::move(tally.error());
      } else {
        auto count = [&tally](const char* state) {
          auto it = tally->by_state.find(state);
          return it == tally->by_state.end() ? int64_t{0} : it->second;
        };
        r.aggs.report_owed = tally->owed;
        r.aggs.report_sent = count("sent");
        r.aggs.report_duplicate = count("duplicate");
        r.aggs.report_refused = count("malformed") + count("unauthorized");
      }
    }
  }
  r.cost = clock_.MonotonicNanos() - began;
  return r;
}

}  // namespace korvantile::agent
