// The housekeeping step the main loop runs every 2 seconds: the evidence
// budget re-estimated, the commands answered, the aggregates kept fresh on
// their side task, the warnings said once, and the health row written for
// the tool and the controller link.
#include <chrono>

#include "internal/agent/agent.h"
#include "internal/agent/feeds.h"

namespace korvantile::agent {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMilli = 1'000'000;

}  // namespace

void Agent::CheckHealth(int64_t now, int64_t elapsed, int64_t lines) {
  const int64_t backlog = inputs_->Backlog();
  const double lines_per_sec =
      elapsed > 0 ? static_cast<double>(lines) / (static_cast<double>(elapsed) / kSecond) : 0;
  lines_load_.Add(now, metrics_.lines_read);
  hits_load_.Add(now, metrics_.hits);
  bans_load_.Add(now, metrics_.bans);

  // One reading of the heap serves the budget and the health row.
  const HeapAndTasks heap = MeasureHeapAndTasks();
  const int64_t next = budget_->Step({.remembered = evaluator_->Events(),
                                      .retention = evaluator_->Retention(),
                                      .active_sanctions = decider_->Active(),
                                      .live_heap = heap.heap});
  if (next > 0) evaluator_->SetMaxEventsTotal(next);

  AnswerCommands(now);

  const bool reporting = !cfg_->agent.reporting.provider.empty();
  const bool fresh = aggregates_->Run(now, reporting);
  if (fresh && reporting) warnings_.Owed(aggregates_->aggregates().report_owed);
  warnings_.Abandoned(enforcer_->Abandoned());
  // The counter reads can be slow with large sets: only with a fresh result.
  if (fresh && !detect_only_) {
    if (auto tally = enforcement_->table().Blocked(); !tally) {
      log_.Warn("kernel tally of dropped packets unavailable", {{"err", tally.error()}});
      blocked_ = enforcement_->table().Totals();
    } else {
      blocked_ = *tally;
    }
    if (feeds_) ReadFeedStats();
  }

  const store::Health& health = HealthRecord(now, backlog, lines_per_sec, heap);
  if (auto st = store_->SaveHealth(health, store::FromUnixSeconds(now / kSecond)); !st) {
    log_.Error("saving health failed", {{"err", st.error()}});
  }
  warnings_.Backlog(backlog, lines_per_sec);
}

void Agent::ReadFeedStats() {
  feed_stats_.clear();
  for (feed::Stat& f : feeds_->Stats(dynamic_cast<nft::Querier*>(applier_))) {
    feed_stats_.push_back(store::FeedStat{std::move(f.name), f.entries, f.dropped, f.packets,
                                          f.bytes, std::move(f.applied)});
  }
}

const store::Health& Agent::HealthRecord(int64_t now, int64_t backlog, double lines_per_sec,
                                         const HeapAndTasks& heap) {
  // The costs by parser and by rule are brought up to date in place (the
  // same names every time, maybe 100,000 of them); the rest is made anew.
  store::Health& h = health_;
  {
    auto parsers = std::move(h.parsers);
    auto rules = std::move(h.rules);
    h = store::Health();
    h.parsers = std::move(parsers);
    h.rules = std::move(rules);
  }
  h.uptime = std::chrono::nanoseconds(now - started_);
  h.lines_read = metrics_.lines_read;
  h.feeds = feed_stats_;
  h.bytes_read = metrics_.bytes_read;
  h.hits = metrics_.hits;
  h.bans = metrics_.bans;
  h.absorbed = metrics_.absorbed;
  h.withheld = metrics_.withheld;
  h.errors = metrics_.errors;
  h.exemptions = decider_->ExemptionsInForce(now);
  h.pending_verdicts = static_cast<int64_t>(evaluator_->PendingCount());
  h.read_lag_bytes = backlog;
  h.lines_per_sec = lines_per_sec;
  h.rss_bytes = Resident();
  h.heap_bytes = heap.heap;
  h.tasks = heap.tasks;
  h.eval_groups = evaluator_->Groups();
  h.eval_events = evaluator_->Events();
  h.shed = evaluator_->Shed();
  h.expired = evaluator_->Expired();
  h.evicted = evaluator_->Evicted();
  h.unenforced = static_cast<int64_t>(enforcer_->Unenforced());
  h.unremoved = static_cast<int64_t>(enforcer_->Unremoved());
  h.kernel_elements = enforcement_->KernelHeld();
  h.record_elements = enforcement_->RecordHeld();
  h.kernel_audits = enforcement_->Audits();
  h.retried = enforcer_->Retried();
  h.abandoned = enforcer_->Abandoned();
  h.index_entries = decider_->Active();
  h.index_misses = decider_->Misses();
  h.observing = detect_only_;
  h.reporting = !cfg_->agent.reporting.provider.empty();
  for (const auto& r : cfg_->rules) h.rules_armed += r->state == "on" ? 1 : 0;
  h.rules_total = static_cast<int64_t>(cfg_->rules.size());
  h.blocked_packets = blocked_.packets;
  h.blocked_bytes = blocked_.bytes;
  // Standing, and not lost with a mend that nft refuses.
  h.table_present = blocked_.present && !enforcement_->TableLost();
  h.aggregates = aggregates_->aggregates();
  h.aggregates_at = aggregates_->taken_at() / kSecond;
  h.aggregate_cost = std::chrono::milliseconds(aggregates_->cost() / kMilli);
  h.lines_load = lines_load_.Load(now, metrics_.lines_read);
  h.hits_load = hits_load_.Load(now, metrics_.hits);
  h.bans_load = bans_load_.Load(now, metrics_.bans);
  warnings_.Parsers([this](const auto& each) { engine_->EachStats(each); }, &h.parsers);
  warnings_.Rules([this](const auto& each) { evaluator_->EachStats(each); }, &h.rules);
  return h;
}

}  // namespace korvantile::agent
