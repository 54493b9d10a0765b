#include "internal/eval/evaluator.h"

#include "internal/eval/rule.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include <fmt/format.h>

#include "internal/text/quote.h"
#include "internal/text/strings.h"

namespace korvantile::eval {
namespace {

// One line in this many per rule is timed, and counts for all of them.
constexpr int64_t kSampleEvery = 64;
// A sweep runs when line time moved on at least this much since the last.
constexpr int64_t kSweepEvery = 30'000'000'000;
// A sweep walks its tables over this many Ticks at most (a pass every 200
// ms: about 13 s, well within kSweepEvery), and at least kSweepSliceMin
// buckets and groups per Tick, so small tables are swept in one.
constexpr size_t kSweepSlices = 64;
constexpr size_t kSweepSliceMin = 16384;
// Reading the level of a bucket not due costs about this share of a look
// into a bucket or at a group (a byte in order against a node's cache
// miss): so many count as one of the slice.
constexpr size_t kLevelsPerLook = 64;
// A replay sweeps a rule's groups once it has this many, or twice as many
// as its last sweep left.
constexpr size_t kReplaySweepFrom = 256;
// Events a replay evaluates between two looks at its stop: a few
// milliseconds of work.
constexpr size_t kReplayStopEvery = 4096;
// The most a weight field can give one line.
constexpr int64_t kMaxFieldWeight = 100;
// A line up to this much older than the newest of its group still arrived
// in order: stamps written to the second beside finer ones of another log,
// or two logs read in one pass of the agent.
constexpr int64_t kInOrderSlack = 1'000'000'000;
constexpr std::string_view kNoGeo =
    "counts by country or AS, and this machine has no geo database — enrol it with a controller "
    "that serves one, or name files in agent.yaml (geoip:)";

bool HasOriginFilter(const config::Rule& r) {
  return !r.countries.items.empty() || !r.except_countries.items.empty() || !r.asns.items.empty() ||
         !r.except_asns.items.empty();
}

}  // namespace

size_t Evaluator::PendingKeyHash::operator()(const PendingKey& k) const noexcept {
  return std::hash<const void*>()(k.r) ^ (std::hash<netaddr::Prefix>()(k.key) * 31);
}

std::string Unsupported(const config::Rule& rule, bool have_geo) {
  if (!rule.when.empty()) return "when conditions are not evaluated yet";
  if (!MakeKeyFunc(rule.group_by)) {
    return "group_by " + text::Quote(rule.group_by) + " is not evaluated yet";
  }
  if (HasOriginFilter(rule) && !have_geo) return std::string(kNoGeo);
  return "";
}

Partitioned Partition(const std::vector<std::shared_ptr<config::Rule>>& rules, bool have_geo) {
  Partitioned out;
  for (const auto& r : rules) {
    std::string why = Unsupported(*r, have_geo);
    if (why.empty()) {
      out.rules.push_back(r);
    } else {
      out.messages.push_back("rule " + r->name + ": " + why);
    }
  }
  return out;
}

Evaluator::Evaluator(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : clock::SystemClock()) {
  if (options_.lateness_nanos <= 0) options_.lateness_nanos = kDefaultLateness;
  if (options_.max_groups <= 0) options_.max_groups = kDefaultMaxGroups;
  if (options_.max_events <= 0) options_.max_events = kDefaultMaxEvents;
  if (options_.max_events_total <= 0) options_.max_events_total = kDefaultMaxEventsTotal;
}

Evaluator::~Evaluator() {
  // The lines go before the sources they name and the arena that holds them.
  for (auto& r : rules_) r->groups.Clear();
}

errors::Result<std::unique_ptr<Evaluator>> Evaluator::New(
    const std::vector<std::shared_ptr<config::Rule>>& rules, Options options) {
  std::unique_ptr<Evaluator> e(new Evaluator(std::move(options)));
  e->flow_since_ = e->clock_.NowUnixNanos();
  for (const auto& r : rules) {
    if (auto st = e->AddRule(*r); !st) return std::unexpected(st.error());
  }
  return e;
}

errors::Status Evaluator::AddRule(const config::Rule& rule) {
  if (rule.state == "off") return {};
  const std::string prefix = "rule " + rule.name;
  if (!rule.when.empty()) return errors::Fail(prefix + ": when conditions are not evaluated yet");
  bool negative = false;
  for (const config::MatchEntry& m : rule.match) negative = negative || m.weight < 0;
  if (!rule.distinct.empty() && negative) {
    return errors::Fail(prefix + ": distinct and negative weights cannot be combined");
  }
  auto key = MakeKeyFunc(rule.group_by);
  if (!key) return errors::FailWrap(key.error(), prefix);
  const std::vector<config::Threshold>& thresholds =
      !rule.effective.empty() ? rule.effective : rule.thresholds.any;
  if (thresholds.empty()) return errors::Fail(prefix + ": no threshold");
  auto origin = CompileOrigin(rule);
  if (origin != nullptr && !options_.origin) {
    return errors::Fail(prefix +
                        ": counts by country or AS, and this evaluator has no origin resolver");
  }
  const size_t first = rules_.size();
  // One compiled form of the rule's filters serves all its thresholds.
  const std::shared_ptr<const TargetFilter> target = CompileTarget(rule);
  const std::shared_ptr<const PathFilter> paths = CompilePaths(rule);
  for (size_t i = 0; i < thresholds.size(); ++i) {
    auto r = std::make_unique<Rule>();
    r->name = rule.name;
    r->id = rule.name + "#" + std::to_string(i);
    r->threshold = thresholds[i];
    r->threshold_str = thresholds[i].String();
    r->enforce = rule.state == "on";
    r->window = thresholds[i].window.ns;
    r->count = thresholds[i].points;
    r->non_monotone = negative;
    r->distinct = rule.distinct;
    r->key = *key;
    r->origin = origin;
    r->target = target;
    r->paths = paths;
    r->first_sibling = first;
    r->end_sibling = first + thresholds.size();
    for (const config::MatchEntry& m : rule.match) {
      // An entry counted only in bursts is not listed under the longer thresholds,
      // nor under a threshold of one point.
      if (!m.CountsIn(thresholds[i])) continue;
      by_match_[m.parser].push_back(Match{r.get(), m.weight != 0 ? m.weight : 1, m.weight_field});
    }
    rules_.push_back(std::move(r));
  }
  return {};
}

int64_t Evaluator::Horizon(const Rule& r) const {
  const int64_t h = r.window + options_.lateness_nanos;
  if (retention_ < 1.0) return static_cast<int64_t>(static_cast<double>(h) * retention_);
  return h;
}

int64_t Evaluator::WeightOf(const Match& m, const Event& ev) const {
  if (m.weight_field.empty()) return m.weight;
  std::string_view v = text::TrimSpace(ev.fields.Get(m.weight_field));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n <= 0) return m.weight;
  n = std::min(n, kMaxFieldWeight);
  return m.weight < 0 ? -n : n;
}

std::vector<Trigger> Evaluator::Process(const Event& ev) {
  std::vector<Trigger> out;
  ProcessTo(ev, &out);
  return out;
}

void Evaluator::ProcessTo(const Event& ev, std::vector<Trigger>* out) {
  if (ev.unix_nanos > max_seen_) max_seen_ = ev.unix_nanos;
  ++processed_;
  if (swept_at_ == 0) swept_at_ = ev.unix_nanos;
  auto it = by_match_.find(ev.parser);
  if (it == by_match_.end()) return;
  ++version_;
  std::optional<Origin> origin;
  bool flowed = false;
  // The line's records, one for positive and one for negative weights, made
  // at their first count; Process holds a reference to each until it is
  // done, each entry that counts the line another.
  Line* positive = nullptr;
  Line* negative = nullptr;
  // The internal rules of one configured rule share its key: the address
  // is read and keyed once for all of them.
  const std::string_view ip = ev.fields.Get("ip");
  const KeyFunc* keyed = nullptr;
  std::optional<netaddr::Prefix> key;
  const auto key_of = [&](const KeyFunc& f) -> const std::optional<netaddr::Prefix>& {
    if (keyed == nullptr || !(*keyed == f)) {
      key = f.Of(ip);
      keyed = &f;
    }
    return key;
  };
  for (const Match& m : it->second) {
    Rule& r = *m.r;
    if (r.origin != nullptr) {
      if (!origin) {
        origin.emplace();
        if (auto a = ParseAddr(ip, /*usable=*/false); a && options_.origin) {
          *origin = options_.origin(*a);
        }
      }
      if (!r.origin->Allows(origin->country, origin->asn)) continue;
    }
    if (r.target != nullptr && !r.target->Allows(ev.fields.Get("target"))) continue;
    if (r.paths != nullptr && r.paths->Skips(ev.fields.Get("path"))) continue;
    if (!flowed && m.weight > 0 && !replaying_) {
      if (const auto& k = key_of(r.key)) {
        CountFlow(r.key.Text(*k), !r.enforce);
        flowed = true;
      }
    }
    const bool timed = ++r.stats.hits % kSampleEvery == 0;
    const int64_t start = timed ? clock_.MonotonicNanos() : 0;
    const int64_t w = WeightOf(m, ev);
    std::optional<Trigger> t = Ingest(r, ev, key_of(r.key), w, w > 0 ? &positive : &negative);
    if (timed) r.stats.cpu_nanos += kSampleEvery * (clock_.MonotonicNanos() - start);
    if (t) {
      auto tk = r.key.Parse(t->group);
      if (tk) AfterTrigger(r, *t, *tk);
      out->push_back(std::move(*t));
    }
  }
  Unref(positive);
  Unref(negative);
}

void Evaluator::AfterTrigger(Rule& r, const Trigger& t, const netaddr::Prefix& key) {
  SettleSiblings(r, key);
  RecordDeparture(r.name, t.group, "convicted", t.unix_nanos);
}

std::optional<Trigger> Evaluator::Ingest(Rule& r, const Event& ev,
                                         const std::optional<netaddr::Prefix>& key, int64_t w,
                                         Line** line) {
  if (!key) {
    ++r.stats.no_key;
    return std::nullopt;
  }
  const int64_t t = ev.unix_nanos;
  std::string_view v;
  if (!r.distinct.empty()) {
    v = ev.fields.Get(r.distinct);
    if (v.empty()) {
      ++r.stats.no_key;
      return std::nullopt;
    }
  }
  if (*line == nullptr) *line = MakeLine(ev, w > 0);
  Entry e;
  e.line = *line;
  e.weight = static_cast<int32_t>(std::clamp<int64_t>(w, INT32_MIN, INT32_MAX));
  if (!v.empty()) e.SetVal(HeldValue(ev, **line, v));
  Group* g = r.groups.Find(*key);
  if (g == nullptr) {
    if (static_cast<int64_t>(r.groups.size()) >= options_.max_groups) EvictStalest(r);
    const int64_t need =
        options_.count_scale ? options_.count_scale(r.name, r.key.Text(*key), r.count) : r.count;
    const GroupTable::Placed placed = r.groups.Emplace(*key);
    g = placed.group;
    g->count = need;
    r.Made(placed.slot, t);
  }
  if (g->count < 0) g->count = ScaledNeed(r, *key, -g->count);
  const int64_t h = Horizon(r);
  if (g->max_t != 0 && t < g->max_t - h) {
    ++r.stats.late_drops;
    return std::nullopt;
  }
  std::optional<Trigger> result;
  if (r.non_monotone && t > g->max_t) {
    // A verdict takes lines of the group and leaves it in its place.
    result = MatureOnStream(r, *key, t);
  }
  e.late = t < g->max_t - kInOrderSlack;
  if (t > g->max_t) g->max_t = t;
  events_ -= DropAged(r, *g);
  Ref(e.line);
  g->Insert(e);
  ++events_;
  if (static_cast<int64_t>(g->size()) > options_.max_events) {
    events_ -= static_cast<int64_t>(g->DropFront(1));
    ++r.stats.event_evictions;
  }
  if (events_ > options_.max_events_total) {
    Fit();
    g = r.groups.Find(*key);
    if (g == nullptr) return result;
  }
  if (w > 0) {
    // A pending verdict of this offender already covers any window found.
    if (r.non_monotone && HasPending(r, *key)) return result;
    auto end = g->Scan(t, t + r.window, r.Window(), g->count, &seen_);
    if (!end) return result;
    // Lines that came in order leave no line of the window still to come:
    // the rule decides now. Out of order, a line that takes points back may
    // yet arrive, and the verdict waits for the lateness. So does one found
    // beside the trigger of a verdict just matured, which this call gives.
    if (!r.non_monotone || (!result && g->ArrivedInOrder(*end, r.window))) {
      g->ConsumeAt(*end, r.Window(), g->count, 0, &seen_, &taken_);
      if (taken_.empty()) return result;
      events_ -= static_cast<int64_t>(taken_.size());
      Trigger made = MakeTrigger(r, *key, taken_, g->count, &ev, *line);
      taken_.Clear();
      return made;
    }
    pending_set_.insert(PendingKey{&r, *key});
    pendings_.push_back(Pending{&r, *key, *end, clock_.NowUnixNanos()});
    return result;
  }
  // A replay keeps no departures. A group without a line of positive
  // weight (someone who only logs in) is cleared without a walk over its
  // lines, which a long window fills with every login.
  if (w < 0 && r.non_monotone && !replaying_ &&
      (g->accused() == 0 || g->TallyFrom(g->max_t - r.window, false, true, &seen_).n == 0)) {
    RecordDeparture(r.name, r.key.Text(*key), "cleared", ev.unix_nanos);
  }
  return result;
}

Line* Evaluator::MakeLine(const Event& ev, bool positive) {
  if (!positive) return Line::Bare(ev.unix_nanos, ev.seq);
  // Lines of one parser mostly come in runs: one look-up per run.
  if (last_source_ == nullptr || *last_source_->parser != ev.parser) {
    const std::string* parser = &*parser_names_.insert(ev.parser).first;
    last_source_ = &sources_[parser];
    last_source_->parser = parser;
    last_source_->arena = arena_.get();
  }
  LineSource& source = *last_source_;
  const std::string* parser = source.parser;
  parse::Fields light = ev.fields.Light();
  if (!source.decided) {
    source = LineSource{.parser = parser, .decided = true, .arena = arena_.get()};
    if (light.LightFor(light.raw(), light.target())) source.model.emplace();
  }
  if (!source.model) return Line::Own(ev.unix_nanos, ev.seq, &source, std::move(light));
  // The newest line's fields are the model: after a change of parsers the
  // lines of the new one are derived by its own expression.
  *source.model = std::move(light);
  return Line::Derived(ev.unix_nanos, ev.seq, &source, source.model->raw(),
                       source.model->target());
}

std::string_view Evaluator::HeldValue(const Event& ev, const Line& line, std::string_view v) {
  const auto within = [](std::string_view part, std::string_view whole) {
    const std::less_equal<const char*> le;
    return le(whole.data(), part.data()) &&
           le(part.data() + part.size(), whole.data() + whole.size());
  };
  const std::string_view raw = ev.fields.raw();
  const std::string_view target = ev.fields.target();
  if (within(v, raw)) return line.raw().substr(static_cast<size_t>(v.data() - raw.data()), v.size());
  if (within(v, target)) {
    return line.target().substr(static_cast<size_t>(v.data() - target.data()), v.size());
  }
  // The decoded text, kept by the copy of the line that own fields share.
  return v;
}

Trigger Evaluator::MakeTrigger(Rule& r, const netaddr::Prefix& key, const Taken& lines,
                               int64_t need, const Event* current, const Line* current_line) {
  Trigger t;
  t.rule = r.name;
  t.threshold = r.threshold;
  t.need = need;
  t.group = r.key.Text(key);
  t.unix_nanos = lines.back().t();
  t.enforce = r.enforce;
  t.evidence.reserve(lines.size());
  for (const Entry& e : lines) {
    if (e.weight <= 0) continue;
    Event ev;
    ev.unix_nanos = e.t();
    ev.seq = e.seq();
    if (!e.line->bare()) {
      ev.parser = *e.line->parser();
      ev.raw = std::string(e.line->raw());
      const bool now = current != nullptr && e.line == current_line;
      ev.fields = now ? current->fields : e.line->Fields();
    }
    t.evidence.push_back(std::move(ev));
  }
  ++r.stats.triggers;
  return t;
}

bool Evaluator::HasPending(const Rule& r, const netaddr::Prefix& key) const {
  return !pending_set_.empty() && pending_set_.contains(PendingKey{&r, key});
}

void Evaluator::DropPending(const Rule& r, const netaddr::Prefix& key) {
  if (pending_set_.erase(PendingKey{&r, key}) == 0) return;
  auto it = std::find_if(pendings_.begin(), pendings_.end(),
                         [&](const Pending& p) { return p.r == &r && p.key == key; });
  if (it != pendings_.end()) pendings_.erase(it);
}

std::optional<Trigger> Evaluator::MatureOnStream(Rule& r, const netaddr::Prefix& key, int64_t t) {
  if (!HasPending(r, key)) return std::nullopt;
  auto it = std::find_if(pendings_.begin(), pendings_.end(),
                         [&](const Pending& p) { return p.r == &r && p.key == key; });
  if (it == pendings_.end() || t < it->end + options_.lateness_nanos) return std::nullopt;
  const int64_t end = it->end;
  pendings_.erase(it);
  pending_set_.erase(PendingKey{&r, key});
  return Verdict(r, key, end);
}

std::optional<Trigger> Evaluator::Verdict(Rule& r, const netaddr::Prefix& key, int64_t end) {
  Group* found = r.groups.Find(key);
  if (found == nullptr) return std::nullopt;
  Group& g = *found;
  const int64_t lateness = options_.lateness_nanos;
  g.ConsumeAt(end, r.Window(), g.count, lateness, &seen_, &taken_);
  if (taken_.empty() && !g.empty()) {
    auto any = g.Scan(g[0].t(), g[g.size() - 1].t(), r.Window(), g.count, &seen_);
    if (any) g.ConsumeAt(*any, r.Window(), g.count, lateness, &seen_, &taken_);
  }
  if (taken_.empty()) return std::nullopt;
  events_ -= static_cast<int64_t>(taken_.size());
  Trigger made = MakeTrigger(r, key, taken_, g.count);
  taken_.Clear();
  return made;
}

std::vector<Trigger> Evaluator::Finalise(const std::function<bool(const Pending&)>& accept) {
  std::vector<Trigger> out;
  std::vector<Pending> keep;
  std::vector<Pending> due;
  for (Pending& p : pendings_) (accept(p) ? due : keep).push_back(p);
  if (due.empty()) return out;
  ++version_;
  pendings_ = std::move(keep);
  for (const Pending& p : due) {
    pending_set_.erase(PendingKey{p.r, p.key});
    if (auto t = Verdict(*p.r, p.key, p.end)) {
      AfterTrigger(*p.r, *t, p.key);
      out.push_back(std::move(*t));
    }
  }
  return out;
}

std::vector<Trigger> Evaluator::Tick(int64_t now) {
  const int64_t lateness = options_.lateness_nanos;
  std::vector<Trigger> out =
      Finalise([&](const Pending& p) { return now - p.detected_at >= lateness; });
  Sweep(now);
  Relax();
  return out;
}

std::vector<Trigger> Evaluator::Flush() {
  return Finalise([](const Pending&) { return true; });
}

void Evaluator::SettleSiblings(const Rule& r, const netaddr::Prefix& key) {
  for (size_t i = r.first_sibling; i < r.end_sibling; ++i) {
    Rule& s = *rules_[i];
    if (&s == &r) continue;
    if (s.non_monotone && HasPending(s, key)) continue;
    RemoveGroup(s, key);
  }
}

void Evaluator::RemoveGroup(Rule& r, const netaddr::Prefix& key) {
  const Group* g = r.groups.Find(key);
  if (g == nullptr) return;
  events_ -= static_cast<int64_t>(g->size());
  r.groups.Erase(key);
}

void Evaluator::RecordDeparture(const std::string& rule, std::string key, std::string_view reason,
                                int64_t at) {
  if (replaying_) return;
  auto k = std::make_pair(rule, std::move(key));
  if (departed_.size() >= kMaxDepartures && !departed_.contains(k)) {
    departed_.erase(departed_.begin());
  }
  departed_[std::move(k)] = {std::string(reason), at};
}

std::vector<Departure> Evaluator::Departures() {
  std::vector<Departure> out;
  out.reserve(departed_.size());
  for (auto& [k, v] : departed_) out.push_back(Departure{k.first, k.second, v.first, v.second});
  departed_.clear();
  return out;
}

int64_t Evaluator::Forget(std::string_view key, int64_t at) {
  int64_t dropped = 0;
  for (auto& rp : rules_) {
    Rule& r = *rp;
    auto k = r.key.Parse(key);
    if (!k || r.key.Text(*k) != key) continue;
    const Group* g = r.groups.Find(*k);
    if (g == nullptr) continue;
    ++version_;
    dropped += static_cast<int64_t>(g->size());
    RemoveGroup(r, *k);
    DropPending(r, *k);
    RecordDeparture(r.name, std::string(key), "lifted", at);
  }
  return dropped;
}

void Evaluator::Sweep(int64_t now) {
  // Line time stalls when no line came: lines that keep coming with one
  // time (a backlog of one second's flood being read) are the stream's
  // present, and their groups must not be swept by the wall clock.
  if (max_seen_ == stalled_at_ && processed_ == stalled_processed_) {
    if (stalled_since_ == 0) stalled_since_ = now;
  } else {
    stalled_at_ = max_seen_;
    stalled_processed_ = processed_;
    stalled_since_ = now;
  }
  if (!sweep_.on) {
    int64_t ref = max_seen_;
    if (now - stalled_since_ >= options_.lateness_nanos && now > max_seen_) ref = now;
    if (ref - swept_at_ < kSweepEvery) return;
    swept_at_ = ref;
    size_t work = 0;
    for (const auto& rp : rules_) {
      if (rp->oldest < SweepCut(*rp, ref)) {
        work += rp->groups.bucket_count() / kLevelsPerLook + rp->groups.size();
      }
    }
    if (work == 0) return;  // no table holds a group old enough
    sweep_ = SweepCursor{.on = true, .ref = ref, .slice = std::max(kSweepSliceMin, work / kSweepSlices)};
  }
  size_t left = sweep_.slice;
  while (sweep_.rule < rules_.size()) {
    Rule& r = *rules_[sweep_.rule];
    if (!sweep_.begun) {
      if (r.oldest >= SweepCut(r, sweep_.ref)) {
        ++sweep_.rule;
        continue;
      }
      sweep_.begun = true;
      sweep_.bucket = 0;
      sweep_.layout = r.groups.layout();
      sweep_.oldest = INT64_MAX;
      r.made_oldest = INT64_MAX;
    }
    const size_t buckets = r.groups.bucket_count();
    // A rebuild since the walk began moved the groups between buckets: the
    // table is walked again from its start rather than some of it skipped.
    if (r.groups.layout() != sweep_.layout) {
      sweep_.layout = r.groups.layout();
      sweep_.bucket = 0;
      sweep_.oldest = INT64_MAX;
    }
    if (left == 0) return;
    sweep_.bucket = SweepBuckets(r, sweep_.ref, sweep_.bucket, &left, &sweep_.oldest);
    if (sweep_.bucket < buckets) continue;
    r.oldest = std::min(sweep_.oldest, r.made_oldest);
    r.groups.Shrink();
    sweep_.begun = false;
    ++sweep_.rule;
  }
  sweep_.on = false;
}

int64_t Evaluator::SweepCut(const Rule& r, int64_t ref) const {
  return ref - (r.window + options_.lateness_nanos);
}

void Evaluator::SweepRule(Rule& r, int64_t ref) {
  int64_t oldest = INT64_MAX;
  size_t left = SIZE_MAX;
  SweepBuckets(r, ref, 0, &left, &oldest);
  r.oldest = oldest;
}

size_t Evaluator::SweepBuckets(Rule& r, int64_t ref, size_t from, size_t* left, int64_t* oldest) {
  const int64_t cut = SweepCut(r, ref);
  const size_t buckets = r.groups.bucket_count();
  r.levels.Advance(buckets, cut, r.groups.layout());
  const auto spend = [left] {
    if (*left > 0) --*left;
  };
  size_t b = from;
  while (b < buckets && *left > 0) {
    // The buckets not due are passed at a sixty-fourth of a look each.
    const size_t reach = *left > (buckets - b) / kLevelsPerLook ? buckets : b + *left * kLevelsPerLook;
    const size_t due = r.levels.NextDue(b, reach, cut, oldest);
    *left -= std::min(*left, (due - b) / kLevelsPerLook);
    b = due;
    if (b == reach) continue;
    spend();
    int64_t kept = INT64_MAX;
    if (r.groups.Full(b)) {
      // Erasing a group leaves the others in their slots.
      const GroupTable::Slot& s = r.groups.at(b);
      spend();
      if (s.group.max_t >= cut || (r.non_monotone && HasPending(r, s.key))) {
        kept = s.group.max_t;
      } else {
        events_ -= static_cast<int64_t>(s.group.size());
        ++r.stats.group_sweeps;
        r.groups.EraseAt(b);
      }
    }
    r.levels.Set(b, kept);
    *oldest = std::min(*oldest, kept);
    ++b;
  }
  return b;
}

errors::Result<std::vector<Trigger>> Evaluator::Replay(
    const std::vector<std::shared_ptr<config::Rule>>& rules, Options options,
    std::vector<Event> events, std::stop_token stop, int64_t* dropped) {
  std::vector<Trigger> out;
  auto st = ReplayTo(
      rules, std::move(options),
      std::deque<Event>(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end())),
      [&out](Trigger&& t) { out.push_back(std::move(t)); }, std::move(stop), dropped);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

errors::Status Evaluator::ReplayTo(const std::vector<std::shared_ptr<config::Rule>>& rules,
                                   Options options, std::deque<Event> events,
                                   const std::function<void(Trigger&&)>& sink,
                                   std::stop_token stop, int64_t* dropped) {
  const auto before = [](const Event& a, const Event& b) {
    if (a.unix_nanos != b.unix_nanos) return a.unix_nanos < b.unix_nanos;
    if (a.seq != b.seq) return a.seq < b.seq;
    return a.parser < b.parser;
  };
  // Lines of one log mostly come in order already; sorting them anyway
  // costs a buffer as large as the events and moves every one of them.
  if (!std::is_sorted(events.begin(), events.end(), before)) {
    std::stable_sort(events.begin(), events.end(), before);
  }
  ReplayEvents pulled;
  pulled.count = static_cast<int64_t>(events.size());
  // Lines of one parser mostly come in runs: one look-up per run.
  int64_t* run = nullptr;
  const std::string* last = nullptr;
  for (const Event& ev : events) {
    if (last == nullptr || *last != ev.parser) {
      run = &pulled.per_parser[ev.parser];
      last = &ev.parser;
    }
    ++*run;
  }
  // What the evaluator keeps it copied; each event goes back to the heap
  // once the next is taken, for the entries and triggers still to come.
  bool taken = false;
  pulled.next = [&]() -> const Event* {
    if (taken) events.pop_front();
    taken = true;
    return events.empty() ? nullptr : &events.front();
  };
  return ReplayFrom(rules, std::move(options), pulled, sink, std::move(stop), dropped);
}

errors::Status Evaluator::ReplayFrom(const std::vector<std::shared_ptr<config::Rule>>& rules,
                                     Options options, const ReplayEvents& events,
                                     const std::function<void(Trigger&&)>& sink,
                                     std::stop_token stop, int64_t* dropped) {
  auto replayer = Replayer::New(rules, std::move(options), events.count, events.per_parser);
  if (!replayer) return std::unexpected(replayer.error());
  size_t taken = 0;
  while (const Event* ev = events.next()) {
    if (++taken % kReplayStopEvery == 0 && stop.stop_requested()) return {};
    (*replayer)->Feed(*ev, sink);
  }
  (*replayer)->Finish(sink, dropped);
  return {};
}

Replayer::Replayer(std::unique_ptr<Evaluator> e)
    : e_(std::move(e)), sweep_at_(e_->rules_.size(), kReplaySweepFrom) {}

errors::Result<std::unique_ptr<Replayer>> Replayer::New(
    const std::vector<std::shared_ptr<config::Rule>>& rules, Options options, int64_t count,
    const std::map<std::string, int64_t, std::less<>>& per_parser) {
  const bool size_total = options.max_events_total <= 0;
  const bool size_groups = options.max_groups <= 0;
  auto e = Evaluator::New(rules, std::move(options));
  if (!e) return std::unexpected(e.error());
  (*e)->replaying_ = true;
  // A replay holds its lines until it ends: they are cut from chunks.
  (*e)->arena_ = std::make_unique<BlockArena>();
  (*e)->SizeFor(count, per_parser, size_total, size_groups);
  return std::unique_ptr<Replayer>(new Replayer(std::move(*e)));
}

void Replayer::Feed(const Event& ev, const std::function<void(Trigger&&)>& sink) {
  // One buffer of triggers for every line, instead of one made per line
  // that gives one.
  e_->ProcessTo(ev, &made_);
  for (Trigger& t : made_) sink(std::move(t));
  made_.clear();
  // Nothing ticks a replay: the groups that stream time has left behind are
  // swept instead whenever a rule's groups have doubled since its last
  // sweep, so that a rule with a short window holds few groups and the walks
  // cost a constant per group made. The tables keep their slots for the
  // groups to come: shrunk after each sweep, they were rebuilt again and
  // again as they grew back. In time order no later line could have
  // met a swept group's lines within its window.
  for (size_t i = 0; i < sweep_at_.size(); ++i) {
    Evaluator::Rule& r = *e_->rules_[i];
    if (r.groups.size() < sweep_at_[i]) continue;
    e_->SweepRule(r, e_->max_seen_);
    sweep_at_[i] = std::max(kReplaySweepFrom, 2 * r.groups.size());
  }
}

void Replayer::Finish(const std::function<void(Trigger&&)>& sink, int64_t* dropped) {
  for (Trigger& t : e_->Flush()) sink(std::move(t));
  if (dropped != nullptr) *dropped = e_->Dropped();
}

int64_t Evaluator::Groups() const {
  int64_t n = 0;
  for (const auto& r : rules_) n += static_cast<int64_t>(r->groups.size());
  return n;
}

int64_t Evaluator::Evicted() const {
  int64_t n = 0;
  for (const auto& r : rules_) n += r->stats.evicted;
  return n;
}

int64_t Evaluator::Expired() const {
  int64_t n = 0;
  for (const auto& r : rules_) n += r->stats.expired;
  return n;
}

int64_t Evaluator::Shed() const {
  int64_t n = 0;
  for (const auto& r : rules_) n += r->stats.shed;
  return n;
}

bool Evaluator::Positive(std::string_view parser) const {
  auto it = by_match_.find(std::string(parser));
  if (it == by_match_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [](const Match& m) { return m.weight > 0; });
}

std::map<std::string, RuleStats> Evaluator::Stats() const {
  std::map<std::string, RuleStats> out;
  EachStats([&out](const std::string& name, const RuleStats& s) {
    out.emplace_hint(out.end(), name, s);
  });
  return out;
}

void Evaluator::EachStats(
    const std::function<void(const std::string&, const RuleStats&)>& each) const {
  if (by_name_.size() != rules_.size()) {
    by_name_.resize(rules_.size());
    std::iota(by_name_.begin(), by_name_.end(), 0);
    std::stable_sort(by_name_.begin(), by_name_.end(),
                     [this](uint32_t a, uint32_t b) { return rules_[a]->name < rules_[b]->name; });
  }
  for (size_t i = 0; i < by_name_.size();) {
    const Rule& first = *rules_[by_name_[i]];
    RuleStats o = first.stats;
    for (++i; i < by_name_.size() && rules_[by_name_[i]]->name == first.name; ++i) {
      const RuleStats& s = rules_[by_name_[i]]->stats;
      o.triggers += s.triggers;
      o.late_drops += s.late_drops;
      o.group_evictions += s.group_evictions;
      o.event_evictions += s.event_evictions;
      o.group_sweeps += s.group_sweeps;
      o.expired += s.expired;
      o.evicted += s.evicted;
      o.shed += s.shed;
      o.cpu_nanos += s.cpu_nanos;
      o.no_key = std::max(o.no_key, s.no_key);
    }
    each(first.name, o);
  }
}

}  // namespace korvantile::eval
