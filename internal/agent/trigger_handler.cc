// The trigger handler and its small operations.
#include "internal/agent/trigger_handler.h"

#include <algorithm>
#include <chrono>

#include "internal/agent/agent.h"
#include "internal/agent/log_handler.h"
#include "internal/store/evidence_line.h"

namespace korvantile::agent {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// The group width of an IPv6 offender.
constexpr int kV6GroupBits = 64;
// The reason the decider gives a repeated trigger of a detect-only rule.
constexpr std::string_view kRecordAgain = "an active record already answers this trigger";

enforce::Moment MomentOf(int64_t nanos) { return enforce::Moment(std::chrono::nanoseconds(nanos)); }
store::Time SecondsOf(int64_t nanos) { return store::FromUnixSeconds(nanos / kSecond); }
// What is left of a sanction's time at now, for the duration column.
std::string Left(const store::Sanction& s, int64_t now) {
  return Human(store::UnixSeconds(s.end) * kSecond - now);
}

// The line's fields as they may be kept, the attribution's own first.
store::Fields KeptFields(store::Fields fields, const store::Fields& attributed) {
  // Dropped before anything is counted, as are the empty values below, so that neither takes one
  // of the kMaxFields places from a field worth keeping.
  fields.erase("time");
  fields.erase("ip");
  std::erase_if(fields, [](const auto& f) { return f.second.empty(); });
  store::Fields kept;
  for (const auto& [k, v] : attributed) {
    if (kept.size() < store::kMaxFields) kept.insert_or_assign(k, v);
  }
  // The line's own fields move over whole (a name the attribution gave
  // stays the attribution's).
  while (!fields.empty() && kept.size() < store::kMaxFields) {
    // Extracting shrinks the source whether or not the insert succeeds, so the loop ends even when
    // a name is taken: inserting a node whose key exists leaves the kept value alone.
    kept.insert(fields.extract(fields.begin()));
  }
  return store::BoundFields(std::move(kept));
}

}  // namespace

std::string Target(const netaddr::Prefix& value, const std::vector<uint16_t>& ports) {
  if (ports.empty()) return value.ToString();
  // The address part of the value, without its length; an IPv6 address is
  // bracketed so that its last group cannot be read as a port.
  const netaddr::Addr a = value.addr();
  std::string out = a.Is6() ? std::string("[").append(a.ToString()).append("]") : a.ToString();
  out += ':';
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ports[i]);
  }
  return out;
}

std::vector<std::string> GroupKeysOf(const netaddr::Prefix& value) {
  const netaddr::Addr a = value.addr();
  if (a.Is4() && value.bits() == 32) return {a.ToString()};
  if (a.Is6() && value.bits() >= kV6GroupBits) {
    // Masking clears the bits below the /64, so the addresses of one /64 share a key:
    // 2001:db8:1:2::9/128 becomes 2001:db8:1:2::/64. A prefix shorter than 64 bits covers many
    // such groups and falls through to its own text.
    return {netaddr::Prefix::Make(a, kV6GroupBits).Masked().ToString()};
  }
  return {value.ToString()};
}

int64_t LastSeen(const eval::Trigger& t, int64_t now) {
  int64_t last = 0;
  for (const eval::Event& ev : t.evidence) last = std::max(last, ev.unix_nanos);
  return last == 0 ? now : last;
}

std::unordered_map<std::string, std::string> AlertTable(const config::Config& c) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& r : c.rules) {
    if (!r->alert.empty()) out.insert_or_assign(r->name, r->alert);
  }
  return out;
}

void LogAlert(const log::Logger& logger, std::string_view level, const eval::Trigger& t) {
  const log::Level at = level == "warning"    ? log::kWarn
                        : level == "critical" ? log::kError
                                              : log::kInfo;
  logger.Log(at, "ALERT", {{"rule", t.rule}, {"group", t.group}, {"evidence", t.evidence.size()}});
}

std::vector<store::EvidenceLine> EvidenceLines(const attrib::Index* index,
                                               const std::function<void()>& refresh,
                                               const std::vector<eval::Event>& events) {
  std::vector<store::EvidenceLine> lines;
  // Shared by the whole loop: one miss pays for a refresh, and later misses in this call are left
  // without a port.
  bool refreshed = false;
  for (const eval::Event& ev : events) {
    if (ev.raw.empty()) continue;
    // The captures are read once: the evaluator keeps its lines light, so
    // every read of a field would run the parser's expression again.
    store::Fields fields = ev.fields.Map().value_or(store::Fields{});
    // The views it returns point into `fields`, so they, ip included, are good only until `fields`
    // is moved into KeptFields at the end of the pass. A missing name and an empty value look the
    // same to the caller.
    const auto field = [&fields](const std::string& name) -> std::string_view {
      auto it = fields.find(name);
      return it == fields.end() ? std::string_view() : std::string_view(it->second);
    };
    store::Fields attributed;
    const std::string_view ip = field("ip");
    // A port the line itself gives is the connection's; a lookup by address
    // and second could only guess it from another service's log.
    if (index != nullptr && !ip.empty() && field("src_port").empty()) {
      const int64_t second = ev.unix_nanos / kSecond;
      auto look = [&] {
        return index->Lookup(ip, second, field("method"), field("path"), field("query"));
      };
      std::optional<attrib::Index::Found> found = look();
      if (!found && !refreshed && refresh) {
        refreshed = true;
        refresh();
        found = look();
      }
      if (found) {
        attributed["src_port"] = std::to_string(found->port);
        if (!found->host.empty() && found->host != ev.fields.Get("target") &&
            !fields.contains("host")) {
          attributed["host"] = found->host;
        }
      }
    }
    lines.push_back(store::EvidenceLine{.at = SecondsOf(ev.unix_nanos),
                                        .raw = ev.raw,
                                        .fields = KeptFields(std::move(fields), attributed)});
  }
  return lines;
}

int SaveEvidence(store::Store& st, const log::Logger& logger, const attrib::Index* index,
                 const std::function<void()>& refresh, int64_t id, const eval::Trigger& t,
                 bool* taken) {
  // Set before any return, so that a trigger without a single text line, which does not reach the
  // store, counts as taken; only a failed write turns it to false.
  if (taken != nullptr) *taken = true;
  const std::vector<store::EvidenceLine> lines = EvidenceLines(index, refresh, t.evidence);
  if (lines.empty()) return 0;
  store::EvidenceAdded added = st.AddNewEvidence(id, lines);
  if (!added.ok()) {
    if (taken != nullptr) *taken = false;
    logger.Error("saving evidence failed", {{"sanction", id}, {"err", added.status.error()}});
  }
  return added.stored;
}

size_t TriggerBatch::LineKeyHash::operator()(const LineKey& k) const noexcept {
  return std::hash<std::string_view>()(k.raw) ^ std::hash<int64_t>()(k.second);
}

bool TriggerBatch::Holds(int64_t id, const eval::Trigger& t) const {
  auto it = taken_.find(id);
  if (it == taken_.end()) return false;
  return std::all_of(t.evidence.begin(), t.evidence.end(), [&](const eval::Event& ev) {
    // An event without text makes no evidence line, so it cannot be missing from the store.
    return ev.raw.empty() || it->second.contains(LineKey{ev.unix_nanos / kSecond, ev.raw});
  });
}

void TriggerBatch::Took(int64_t id, const eval::Trigger& t) {
  auto& lines = taken_[id];
  for (const eval::Event& ev : t.evidence) {
    if (!ev.raw.empty()) lines.insert(LineKey{ev.unix_nanos / kSecond, ev.raw});
  }
}

bool TriggerBatch::Repeat(std::string key, const std::function<log::Record()>& line) {
  // An entry in said_ has two stages: an empty optional once the outcome was said or noted by Saw,
  // then a Repeated from the first repeat on. Three calls under one new key return false, true,
  // true and leave a count of 2. The record is built on the first repeat alone, so a thousand
  // repeats cost counting, not text.
  auto [it, fresh] = said_.try_emplace(std::move(key));
  if (fresh) return false;
  if (!it->second) {
    it->second = Repeated{line(), 0};
    repeated_.push_back(it->first);
  }
  ++it->second->count;
  return true;
}

void TriggerBatch::SayRepeats(const log::Logger& logger) {
  // The attributes are moved out and repeated_ is emptied while said_ keeps its entries, so the
  // batch is spent afterwards: call this once, after the last trigger.
  for (const std::string& key : repeated_) {
    Repeated& r = *said_.at(key);
    r.line.attrs.push_back({"rules", r.count});
    logger.Log(r.line.level, r.line.message, std::move(r.line.attrs));
  }
  repeated_.clear();
}

void NoteHits(store::Store& st, const log::Logger& logger, int64_t id, int64_t count, int64_t at) {
  if (id <= 0) return;
  if (auto done = st.NoteHits(id, count, SecondsOf(at)); !done) {
    logger.Error("counting a return failed", {{"err", done.error()}});
  }
}

// --- the handler, on the main loop ---

void Agent::HandleTriggers(std::vector<eval::Trigger> triggers, int64_t now) {
  TriggerBatch batch;
  for (size_t i = 0; i < triggers.size(); ++i) {
    if (i + 1 == triggers.size()) batch.AtLast();
    (void)Act(triggers[i], now, batch);
    RollBatch(now);
  }
  batch.SayRepeats(log_);
}

Handled Agent::HandleTrigger(eval::Trigger t, int64_t now) {
  TriggerBatch batch;
  batch.AtLast();
  const Handled handled = Act(t, now, batch);
  RollBatch(now);
  batch.SayRepeats(log_);
  return handled;
}

Handled Agent::Act(eval::Trigger& t, int64_t now, TriggerBatch& batch) {
  // The alert goes out before the decision, so a rule that notifies is heard even when the
  // offender turns out exempt or the decision fails.
  if (auto level = alerts_.find(t.rule); level != alerts_.end()) {
    LogAlert(log_, level->second, t);
  }
  auto decided = decider_->Decide(t, now);
  if (!decided) {
    ++metrics_.errors;
    log_.Error("decision failed", {{"rule", t.rule}, {"group", t.group}, {"err", decided.error()}});
    return Handled::kFailed;
  }
  sanction::Decision& d = *decided;
  const std::string& action = d.action;
  if (action == sanction::kRecord) {
    Record(t, d, now, batch);
    return Handled::kRecorded;
  }
  if (action == sanction::kEnforce) return Enforce(t, d, now, batch);
  if (action == sanction::kExpired) {
    RecordExpired(t, d);
    return Handled::kRecorded;
  }
  if (action == sanction::kAbsorbed) return Absorb(t, d, now, batch);
  if (action == sanction::kExpanded) return Expand(t, d, now, batch);
  // Whatever action is not handled above ends here. The counter rises for each trigger, while the
  // log folds repeats into one line.
  ++metrics_.withheld;
  const auto line = [&] {
    return log::Record{
        .level = log::kInfo,
        .message = "sanction withheld",
        .attrs = {{"outcome", action}, {"rule", t.rule}, {"group", t.group}, {"reason", d.reason}}};
  };
  // The key names the group, the action and the reason but not the rule, so many rules withheld
  // for one offender and one reason fold into a single repeat line.
  if (!batch.Repeat("withheld|" + t.group + "|" + action + "|" + d.reason, line)) {
    log::Record r = line();
    log_.Log(r.level, r.message, std::move(r.attrs));
  }
  return Handled::kWithheld;
}

int Agent::SaveEvidenceOf(int64_t id, const eval::Trigger& t, TriggerBatch& batch) {
  // Lines this batch stored for the ban already: the store would take none.
  if (batch.Holds(id, t)) return 0;
  bool taken = false;
  const int n = SaveEvidence(
      *store_, log_, &attribution_, [this] { PollAttributionNow(); }, id, t, &taken);
  // Noted only after the store took the lines: after a failed write, the next trigger of the batch
  // with the same lines tries again.
  if (taken) batch.Took(id, t);
  return n;
}

void Agent::SaveFreshEvidenceOf(int64_t id, eval::Trigger& t, TriggerBatch& batch) {
  // Without an attribution log nothing could add a port to the lines: the
  // fields are read again and the lines made beside the state file's
  // writes, off the loop.
  if (!inputs_->HasAttribution() && attribution_.Entries() == 0) {
    // The evidence moves into the callback, which then owns it, and leaves t.evidence empty: hits
    // and the last hit have to be read from t before this call. The batch is not told with Took,
    // so the next trigger with the same lines still goes to the store, where they count as
    // duplicates.
    auto saved = store_->AddFreshEvidence(
        id, [events = std::move(t.evidence)] { return EvidenceLines(nullptr, {}, events); });
    if (!saved) log_.Error("saving evidence failed", {{"sanction", id}, {"err", saved.error()}});
    return;
  }
  SaveEvidenceOf(id, t, batch);
}

void Agent::MarkTouched(const netaddr::Prefix& value) {
  // Called after the enforcer accepted a change and the decider committed it; the mark keeps the
  // start-up restore off a value that has changed since.
  enforcement_->touched().Mark(value.ToString());
}

void Agent::Record(eval::Trigger& t, sanction::Decision& d, int64_t now, TriggerBatch& batch) {
  const int64_t hits = static_cast<int64_t>(t.evidence.size());
  if (!d.sanction) {
    // The decider's repeat is told from its other recordings by the text of the reason, so
    // kRecordAgain has to match the decider's wording exactly.
    if (d.reason != kRecordAgain) {
      log_.Info("trigger recorded", {{"rule", t.rule}, {"group", t.group}, {"reason", d.reason}});
      return;
    }
    if (d.record_id > 0) {
      // The record's hits grow by the lines stored, not by the lines met: with 5 lines held and a
      // limit of 20, a trigger of 30 lines adds 15. The log line below still gives 30.
      if (int n = SaveEvidenceOf(d.record_id, t, batch); n > 0) {
        NoteHits(*store_, log_, d.record_id, n, LastSeen(t, now));
      }
    }
    log_.Info("again",
              {{"hits", hits}, {"rule", t.rule}, {"action", "again"}, {"target", t.group}});
    return;
  }
  store::Sanction& s = *d.sanction;
  s.hits = hits;
  s.last_hit = SecondsOf(LastSeen(t, now));
  auto id = store_->AddSanction(s);
  if (!id) {
    ++metrics_.errors;
    log_.Error("recording detection failed", {{"err", id.error()}});
    return;
  }
  // The decider learns the id only once the row exists; a failed insert returns above and leaves
  // it with no record to answer later triggers.
  decider_->CommitRecord(d.record_key, *id);
  SaveFreshEvidenceOf(*id, t, batch);
  log_.Info("detect", {{"hits", hits},
                       {"rule", t.rule},
                       {"action", "detect"},
                       {"target", Target(s.value, s.ports)},
                       {"for", Left(s, now)}});
}

Handled Agent::Enforce(eval::Trigger& t, sanction::Decision& d, int64_t now,
                       TriggerBatch& batch) {
  // Made ready in the decision itself, which the decider commits.
  store::Sanction& s = *d.sanction;
  if (reporter_) {
    Composed report = reporter_->Compose(t, d.escalated);
    s.report_comment = std::move(report.comment);
    s.report_categories = std::move(report.categories);
  }
  s.hits = static_cast<int64_t>(t.evidence.size());
  s.last_hit = SecondsOf(LastSeen(t, now));
  // The order from here on matters: Commit and the touched mark follow only a ban that Apply
  // accepted, so a refused one leaves the decider without it and the next trigger is decided
  // afresh.
  auto id = enforcer_->Apply(s, MomentOf(now));
  if (!id) {
    ++metrics_.errors;
    log_.Error("enforcement failed — the ban was neither stored nor enforced",
               {{"value", s.value}, {"err", id.error()}});
    return Handled::kFailed;
  }
  ++metrics_.bans;
  s.id = *id;
  decider_->Commit(d);
  MarkTouched(s.value);
  SaveFreshEvidenceOf(s.id, t, batch);
  log_.Info("ban", {{"hits", s.hits},
                    {"rule", t.rule},
                    {"threshold", s.threshold},  // the decider's text of t.threshold
                    {"action", "ban"},
                    {"target", Target(s.value, s.ports)},
                    {"for", Left(s, now)}});
  // Later rules of this batch that find the new ban in force count as repeats from the first one
  // on: of 40 rules, one says the ban and the other 39 share one "again" line.
  batch.Saw(TriggerBatch::AgainKey(s.id));
  return Handled::kBanned;
}

void Agent::RecordExpired(const eval::Trigger& t, const sanction::Decision& d) {
  const store::Sanction& s = *d.sanction;
  // The sanction is over already, so it goes into the store alone: no enforcer, no decider commit,
  // no evidence lines.
  if (auto id = store_->AddSanction(s); !id) {
    ++metrics_.errors;
    log_.Error("recording expired sanction failed", {{"err", id.error()}});
    return;
  }
  log_.Info("recorded already-expired sanction", {{"value", s.value}, {"rule", t.rule}});
}

Handled Agent::Absorb(const eval::Trigger& t, sanction::Decision& d, int64_t now,
                      TriggerBatch& batch) {
  ++metrics_.absorbed;
  const store::Sanction& s = *d.sanction;
  const int64_t hits = static_cast<int64_t>(t.evidence.size());
  // Lines the store held already give n = 0 and leave the hits alone, so replaying one trigger
  // does not count it twice.
  if (int n = SaveEvidenceOf(s.id, t, batch); n > 0) {
    NoteHits(*store_, log_, s.id, n, LastSeen(t, now));
  }
  // Renewed once a batch: a second look at the same now finds it renewed.
  if (!batch.Renewed(s.id)) RenewReport(t, s, now);
  if (!d.changed) {
    const auto line = [&] {
      return log::Record{.level = log::kInfo,
                         .message = "again",
                         .attrs = {{"hits", hits},
                                   {"rule", t.rule},
                                   {"action", "again"},
                                   {"target", Target(s.value, s.ports)},
                                   {"for", Left(s, now)}}};
    };
    if (!batch.Repeat(TriggerBatch::AgainKey(s.id), line)) {
      log::Record r = line();
      log_.Log(r.level, r.message, std::move(r.attrs));
    }
    return Handled::kAnswered;
  }
  // Evidence and hits were stored above, before this step, and are not taken back here when the
  // extension fails. The decider and the touched mark change only after the enforcer accepted the
  // new end.
  if (auto st = enforcer_->Update(*d.active, s, MomentOf(now)); !st) {
    ++metrics_.errors;
    log_.Error("extending sanction failed", {{"value", s.value}, {"err", st.error()}});
    return Handled::kFailed;
  }
  decider_->Commit(d);
  MarkTouched(s.value);
  log_.Info("extend", {{"hits", hits},
                       {"rule", t.rule},
                       {"action", "extend"},
                       {"target", Target(s.value, s.ports)},
                       {"for", Left(s, now)}});
  batch.Saw(TriggerBatch::AgainKey(s.id));
  return Handled::kExtended;
}

void Agent::RenewReport(const eval::Trigger& t, const store::Sanction& s, int64_t now) {
  const int64_t span = cfg_->agent.reporting.renew.Span().ns;
  if (!senders_.reporting_on || span <= 0) return;
  // The first time is the cut-off, the second the moment of renewal: with a span of 30 minutes, a
  // report settled at minute 0 is not renewed at minute 10 but is at minute 40.
  auto renewed = store_->RenewReport(s.id, SecondsOf(now - span), SecondsOf(now));
  if (!renewed) {
    log_.Error("renewing the report failed", {{"value", s.value}, {"err", renewed.error()}});
    return;
  }
  if (!*renewed) return;
  log_.Info("report renewed — the address keeps attacking",
            {{"rule", t.rule}, {"action", "report-renew"}, {"target", s.value.ToString()}});
  senders_.report_wake();
}

Handled Agent::Expand(const eval::Trigger& t, sanction::Decision& d, int64_t now,
                      TriggerBatch& batch) {
  const store::Sanction& s = *d.sanction;
  // Here the enforcer comes before the evidence, the reverse of Absorb: a failed widening stores
  // no lines and adds no hits.
  if (auto st = enforcer_->Update(*d.active, s, MomentOf(now)); !st) {
    ++metrics_.errors;
    log_.Error("expanding sanction failed", {{"value", s.value}, {"err", st.error()}});
    return Handled::kFailed;
  }
  // A widened ban counts as a ban in the metrics, though the sanction keeps its row and the
  // outcome is kExtended.
  ++metrics_.bans;
  decider_->Commit(d);
  MarkTouched(s.value);
  if (int n = SaveEvidenceOf(s.id, t, batch); n > 0) {
    NoteHits(*store_, log_, s.id, n, LastSeen(t, now));
  }
  log_.Info("expand", {{"hits", t.evidence.size()},
                       {"rule", t.rule},
                       {"action", "expand"},
                       {"target", Target(s.value, s.ports)},
                       {"for", Left(s, now)}});
  batch.Saw(TriggerBatch::AgainKey(s.id));
  return Handled::kExtended;
}

}  // namespace korvantile::agent
