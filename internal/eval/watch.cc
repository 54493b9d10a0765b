// What the evaluator offers for observation: the watch list of offenders
// approaching a threshold, and the flow counts per offender.
#include <algorithm>

#include "internal/eval/evaluator.h"
#include "internal/eval/rule.h"

namespace korvantile::eval {
namespace {

constexpr int64_t kNanosPerMinute = 60'000'000'000;

// The offender keys of a flow table, the two overflow keys aside.
size_t OffenderKeys(const FlowTable& t) {
  // count() gives 0 or 1, so an overflow key is taken off only when it is in the table and the
  // difference cannot wrap.
  return t.size() - t.count(FlowKey{"", false}) - t.count(FlowKey{"", true});
}

}  // namespace

// A key already in the table goes on counting when the table is full; only a new one is sent to
// the overflow key, the empty text with the same test flag. The total stays right, only whose
// count it was is lost.
void Evaluator::CountFlow(const std::string& key, bool test) {
  FlowKey k{key, test};
  auto it = flow_.find(k);
  if (it != flow_.end()) {
    ++it->second;
  } else if (OffenderKeys(flow_) < kMaxFlowKeys) {
    flow_.emplace(std::move(k), 1);
  } else {
    ++flow_[FlowKey{"", test}];
  }
}

// Leaves an empty table behind, so a count is handed out once unless Unflow adds it back.
FlowTable Evaluator::Flow() {
  FlowTable out;
  out.swap(flow_);
  return out;
}

void Evaluator::Unflow(const FlowTable& counts) {
  for (const auto& [k, n] : counts) {
    auto it = flow_.find(k);
    if (it != flow_.end()) {
      it->second += n;
      continue;
    }
    // Room is judged anew, since other keys may have come in after Flow: a key that had its own
    // count can end up in overflow here.
    if (!k.key.empty() && OffenderKeys(flow_) < kMaxFlowKeys) {
      flow_.emplace(k, n);
    } else {
      flow_[FlowKey{"", k.test}] += n;
    }
  }
}

std::map<int64_t, FlowTable> Evaluator::FlowBackfill(int64_t since) const {
  const int64_t cut = std::min(since, flow_since_);
  // The rule whose count a parser's lines feed: its first positive record.
  std::unordered_map<const std::string*, const Rule*> counting;
  for (const auto& [parser, matches] : by_match_) {
    auto pit = parser_names_.find(parser);
    if (pit == parser_names_.end()) continue;
    for (const Match& m : matches) {
      if (m.weight > 0) {
        // The map is keyed by the address of the name held in parser_names_, so the lookup below
        // compares pointers, not text.
        counting[&*pit] = m.r;
        break;
      }
    }
  }
  std::map<int64_t, FlowTable> out;
  for (const auto& rp : rules_) {
    const Rule& r = *rp;
    for (const auto& [key, g] : r.groups) {
      std::string text;
      // Stopping at the first entry at or past the cut relies on the group being in ascending time
      // order.
      for (size_t i = 0; i < g.size() && g[i].t() < cut; ++i) {
        const Entry& e = g[i];
        if (e.weight <= 0 || e.line->bare()) continue;
        auto c = counting.find(e.line->parser());
        // Groups of several rules can remember the same line; taking it only under its counting
        // rule keeps it from being counted once per rule.
        if (c == counting.end() || c->second != &r) continue;
        if (text.empty()) text = r.key.Text(key);
        int64_t minute = e.t() / kNanosPerMinute;
        // Division rounds toward zero, so a negative time needs one step down: -1 ns gives minute
        // 0, corrected to -1 and keyed -60. A time of 90 s gives minute 1, keyed 60.
        if (e.t() % kNanosPerMinute < 0) --minute;
        ++out[minute * 60][FlowKey{text, !r.enforce}];
      }
    }
  }
  return out;
}

const std::vector<Watched>& Evaluator::WatchSinceFor(int64_t now, int64_t limit,
                                                     const WatchHooks& hooks) {
  struct Cand {
    const Rule* r;
    const netaddr::Prefix* key;
    const Group* g;
    std::string text;
    Group::Tally tally;
    int64_t need;
  };
  std::vector<Cand> cands;
  std::map<std::pair<std::string_view, std::string>, size_t> best;
  for (const auto& rp : rules_) {
    const Rule& r = *rp;
    for (const auto& [key, g] : r.groups) {
      if (g.accused() <= 0) continue;
      Group::Tally tally = g.TallyFrom(now - r.window, !r.distinct.empty(), r.non_monotone, &seen_);
      const int64_t need = g.KnownNeed(r.count);
      if (tally.n <= 0) continue;
      std::string text = r.key.Text(key);
      // A key that has reached its need is listed only if the exempted hook vouches for it;
      // without that hook it is left out.
      if (tally.n >= need && !(hooks.exempted && hooks.exempted(text))) continue;
      if (hooks.banned && hooks.banned(text)) continue;
      auto [it, fresh] = best.try_emplace({std::string_view(r.name), text}, cands.size());
      if (fresh) {
        cands.push_back(Cand{&r, &key, &g, std::move(text), tally, need});
        continue;
      }
      Cand& old = cands[it->second];
      const double ratio = static_cast<double>(tally.n) / static_cast<double>(need);
      const double old_ratio = static_cast<double>(old.tally.n) / static_cast<double>(old.need);
      // Among thresholds of one rule name the nearest to its need wins: 4 of 5 (0.8) replaces 4 of
      // 20 (0.2). On a tie the earlier one stays.
      if (ratio > old_ratio) old = Cand{&r, &key, &g, std::move(text), tally, need};
    }
  }
  // Must come before the cut to `limit`, which then drops the offenders seen longest ago. A limit
  // below 1 cuts nothing.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Cand& a, const Cand& b) { return a.tally.last > b.tally.last; });
  if (limit >= 1 && static_cast<int64_t>(cands.size()) > limit) {
    cands.resize(static_cast<size_t>(limit));
  }
  // The returned reference is to this member, so the next call overwrites what the caller holds.
  watch_out_.clear();
  for (const Cand& c : cands) {
    const Rule& r = *c.r;
    if (hooks.same && hooks.same(r.name, c.text, c.tally.n, c.need, c.tally.first, c.tally.last)) {
      Watched w;
      w.rule = r.name;
      w.key = c.text;
      w.same = true;
      watch_out_.push_back(std::move(w));
      continue;
    }
    const int64_t since = hooks.since ? hooks.since(r.name, c.text) : 0;
    Watched w;
    w.rule = r.name;
    w.threshold = r.threshold_str;
    w.key = c.text;
    w.count = c.tally.n;
    w.need = c.need;
    w.first = c.tally.first;
    w.last = c.tally.last;
    // Walks from the newest entry back, so the cap on lines keeps the latest ones; the reverse
    // below puts them oldest first. An empty group ends the loop at once.
    for (size_t i = c.g->size(); i-- > 0 && w.lines.size() < kWatchedLines;) {
      const Entry& e = (*c.g)[i];
      if (e.t() < now - r.window) break;
      if (e.weight <= 0 || e.t() <= since) continue;
      WatchedLine line;
      line.unix_nanos = e.t();
      if (!e.line->bare()) {
        line.raw = std::string(e.line->raw().substr(0, kMaxWatchedRaw));
        if (auto m = e.line->Fields().Map()) line.fields = std::move(*m);
      }
      w.lines.push_back(std::move(line));
    }
    std::reverse(w.lines.begin(), w.lines.end());
    for (size_t i = r.first_sibling; i < r.end_sibling; ++i) {
      const Rule& s = *rules_[i];
      Progress p{s.threshold_str, 0, s.count};
      // A sibling threshold with no group for this key still gets its record, as 0 of its full
      // count.
      if (const Group* g = s.groups.Find(*c.key)) {
        p.count = g->TallyFrom(now - s.window, !s.distinct.empty(), s.non_monotone, &seen_).n;
        p.need = g->KnownNeed(p.need);
      }
      w.progress.push_back(std::move(p));
    }
    watch_out_.push_back(std::move(w));
  }
  return watch_out_;
}

}  // namespace korvantile::eval
