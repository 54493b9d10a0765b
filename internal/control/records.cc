/*
 * Translates between the agent's plain structs, the store's records and the protobuf messages, in
 * both directions. Going up, texts pass through the UTF-8 helpers first; coming down, values that
 * do not fit are dropped or cut rather than failing the whole message. The watched set is the
 * stateful part: BuildWatched compares the agent's list with the map of the previous sync and
 * returns the messages together with the next map, and BuildDepartures then compares those two
 * maps. The caller keeps the maps between syncs; nothing is stored here.
 */
#include "internal/control/records.h"

#include "internal/store/sanction_value.h"
#include "internal/text/utf8.h"

namespace korvantile::control {
namespace {

using store::UnixSeconds;

std::string Valid(std::string_view s) {
  return text::ValidUTF8(s) ? std::string(s) : text::ToValidUTF8(s);
}

// Valid UTF-8 of at most max bytes, cut on a character.
std::string ValidCut(std::string_view s, size_t max) {
  // Repair comes before the cut because a replacement character takes three bytes: one stray byte
  // can lengthen the text, and a cut made first could then end up over max.
  return std::string(text::CutBytes(Valid(s), max));
}

void CopyFields(const std::map<std::string, std::string>& from,
                google::protobuf::Map<std::string, std::string>* to) {
  // Keys that differ only in invalid bytes can become equal after repair; the later one in map
  // order then wins.
  for (const auto& [k, v] : from) (*to)[Valid(k)] = Valid(v);
}

// A default Time means "not set" and goes out as 0, whatever the clock's epoch is.
int64_t UnixOrZero(store::Time t) { return t == store::Time{} ? 0 : UnixSeconds(t); }

std::vector<uint16_t> Ports16(const google::protobuf::RepeatedField<uint32_t>& ports) {
  std::vector<uint16_t> out;
  for (uint32_t p : ports) {
    // Too large ports are dropped, since the cast alone would turn 70000 into 4464.
    if (p <= 65535) out.push_back(static_cast<uint16_t>(p));
  }
  return out;
}

// Callers cannot tell a missing key from an empty value, and treat both as absent.
std::string FieldOf(const store::Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

void AppendLE(std::string* out, int64_t v) {
  // The shifts work on the unsigned form, and the fixed byte order gives the same digest on every
  // host.
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

}  // namespace

v1::Sanction ToProto(const store::Sanction& s, store::Time now) {
  v1::Sanction out;
  out.set_id(static_cast<uint64_t>(s.id));
  out.set_value(s.value.ToString());
  for (uint16_t p : s.ports) out.add_ports(p);
  out.set_rule(Valid(s.origin));
  out.set_threshold(Valid(s.threshold));
  out.set_start_unix(UnixSeconds(s.start));
  out.set_end_unix(UnixSeconds(s.end));
  out.set_enforced(s.enforced);
  out.set_hits(s.hits);
  out.set_last_hit_unix(UnixOrZero(s.last_hit));
  // A lift wins over the end time, so a lifted sanction stays "lifted" after it has run out. The
  // end is exclusive: with end 2000 it is active at 1999 and expired at 2000.
  if (!s.lifted_by.empty()) {
    out.set_state("lifted");
    out.set_lifted_by(Valid(s.lifted_by));
    out.set_lift_reason(Valid(s.lift_reason));
  } else if (s.end <= now) {
    out.set_state("expired");
  } else {
    out.set_state("active");
  }
  out.set_report_state(Valid(s.report_state));
  out.set_report_at_unix(UnixOrZero(s.report_at));
  out.set_report_score(static_cast<int32_t>(s.report_score));
  out.set_need(static_cast<int32_t>(s.need));
  out.set_prior(static_cast<int32_t>(s.prior));
  return out;
}

v1::EvidenceLine EvidenceToProto(const store::EvidenceLine& line, const store::Sanction& s,
                                 const SourcePortFn& source_port) {
  v1::EvidenceLine out;
  out.set_at_unix(UnixSeconds(line.at));
  out.set_raw(ValidCut(line.raw, kEvidenceRawBytes));
  // The stored fields are copied only when a lookup succeeds. The copy is declared out here
  // because the pointer may refer to it until CopyFields has run.
  const store::Fields* fields = &line.fields;
  store::Fields enriched;
  if (source_port && FieldOf(line.fields, "src_port").empty()) {
    auto found =
        source_port(s.value.addr().ToString(), UnixSeconds(line.at), FieldOf(line.fields, "method"),
                    FieldOf(line.fields, "path"), FieldOf(line.fields, "query"));
    if (found) {
      enriched = line.fields;
      enriched["src_port"] = std::to_string(found->port);
      // The found host is added only when it says something new: it must differ from the target,
      // and a host the line already has is never replaced.
      if (!found->host.empty() && found->host != FieldOf(enriched, "target") &&
          FieldOf(enriched, "host").empty()) {
        enriched["host"] = found->host;
      }
      fields = &enriched;
    }
  }
  CopyFields(*fields, out.mutable_fields());
  return out;
}

store::Sanction FromProto(const v1::Sanction& s) {
  store::Sanction out;
  // An unreadable value leaves the default in place and the record is still returned, so callers
  // must check that value is valid.
  if (auto value = store::ParseValue(s.value()); value) out.value = *value;
  out.ports = Ports16(s.ports());
  out.origin = "fleet:" + s.origin_agent() + "/" + s.rule();
  out.start = store::FromUnixSeconds(s.start_unix());
  out.end = store::FromUnixSeconds(s.end_unix());
  out.hits = s.hits();
  // The wire's own enforced flag is not consulted, and its id is not copied either.
  out.enforced = true;
  return out;
}

std::vector<Lift> LiftsFromProto(const google::protobuf::RepeatedPtrField<v1::Lift>& lifts) {
  std::vector<Lift> out;
  out.reserve(lifts.size());
  for (const v1::Lift& l : lifts) {
    out.push_back(Lift{l.id(), l.value(), l.by(), l.reason(), l.withdraw_report()});
  }
  return out;
}

std::vector<Order> OrdersFromProto(const google::protobuf::RepeatedPtrField<v1::Order>& orders) {
  std::vector<Order> out;
  out.reserve(orders.size());
  for (const v1::Order& o : orders) {
    // Filled by position, so the order here must follow the order of the fields in Order.
    Order order{o.id(),     o.value(),     o.seconds(),        o.by(),
                o.reason(), o.report_as(), Ports16(o.ports()), {}};
    for (int i = 0; i < o.lines_size() && i < kOrderLines; ++i) {
      const v1::EvidenceLine& l = o.lines(i);
      order.lines.push_back(
          store::EvidenceLine{store::FromUnixSeconds(l.at_unix()), l.raw(),
                              store::Fields(l.fields().begin(), l.fields().end())});
    }
    out.push_back(std::move(order));
  }
  return out;
}

Settings SettingsFromProto(const v1::Settings& s, std::chrono::seconds sync_every) {
  return Settings{s.state(), s.enforce_fleet(), s.offer_fleet(), s.reporting(),
                  s.level(), sync_every,        s.fleet_batch()};
}

v1::HitCount HitToProto(const HitCount& h, bool backfilled) {
  v1::HitCount out;
  out.set_value(Valid(h.value));
  out.set_count(static_cast<int32_t>(h.count));
  out.set_test(static_cast<int32_t>(h.test));
  out.set_exempt(static_cast<int32_t>(h.exempt));
  out.set_test_exempt(static_cast<int32_t>(h.test_exempt));
  if (backfilled) out.set_at_unix(UnixSeconds(h.at));
  return out;
}

size_t WatchKeyHash::operator()(const WatchKey& k) const {
  size_t h = std::hash<std::string>()(k.rule);
  // Mixing in shifted copies of the first hash makes the order count; a plain XOR would give 0 for
  // every key whose rule equals its value.
  return h ^ (std::hash<std::string>()(k.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

uint64_t ProgressDigest(const std::vector<Progress>& progress) {
  constexpr uint64_t kOffset = 14695981039346656037ULL;
  constexpr uint64_t kPrime = 1099511628211ULL;
  uint64_t h = kOffset;
  std::string bytes;
  for (const Progress& p : progress) {
    bytes.assign(p.threshold);
    AppendLE(&bytes, p.count);
    AppendLE(&bytes, p.need);
    // Read as unsigned char, because a sign-extended byte above 0x7f would also flip the upper
    // bits of h.
    for (unsigned char c : bytes) {
      h ^= c;
      h *= kPrime;
    }
  }
  return h;
}

// Times are reduced to whole seconds, so a shift within one second does not count as a change. The
// lines flag starts false; BuildWatched decides it.
SentState StateOf(const Watched& w) {
  return SentState{w.count,  w.need,      UnixSeconds(w.first),       UnixSeconds(w.last),
                   w.exempt, w.threshold, ProgressDigest(w.progress), false};
}

// Each offender of the agent's list gets an entry in the new map, whether or not a message goes
// out; otherwise BuildDepartures would report it as gone. reuse must not be the map passed as
// prev, because it is emptied before prev is read.
BuiltWatched BuildWatched(const std::vector<Watched>& agent, const SentMap& prev, bool delta,
                          std::optional<store::Time> lines_since, SentMap* reuse) {
  BuiltWatched out;
  out.list.reserve(64);
  if (reuse != nullptr) {
    // Moving and then clearing lets the new map take over the old one's storage.
    out.sent = std::move(*reuse);
    out.sent.clear();
  } else {
    out.sent.reserve(agent.size());
  }
  for (const Watched& w : agent) {
    WatchKey key{w.rule, w.value};
    auto it = prev.find(key);
    const SentState* before = it == prev.end() ? nullptr : &it->second;
    // Here w holds nothing but rule and value, so the earlier state is carried over instead of one
    // computed from its empty counts.
    if (w.same && before != nullptr) {
      out.sent[key] = *before;
      continue;
    }
    SentState st = StateOf(w);
    const bool held = before != nullptr && before->lines;
    v1::Watched msg;
    for (const WatchedLine& l : w.lines) {
      // Only strictly newer lines pass: with lines_since 200, a line at 150 is skipped and one at
      // 250 is sent. An offender whose lines the controller lacks gets all of them.
      if (held && lines_since && l.at <= *lines_since) continue;
      v1::EvidenceLine* line = msg.add_lines();
      line->set_at_unix(UnixSeconds(l.at));
      line->set_raw(ValidCut(l.raw, kWatchedRawBytes));
      CopyFields(l.fields, line->mutable_fields());
    }
    // held is required too, so an offender first sent without lines is not taken for settled.
    const bool unchanged = delta && held && st.SameAs(*before);
    if (unchanged && msg.lines_size() == 0) {
      out.sent[key] = *before;
      continue;
    }
    msg.set_rule(Valid(w.rule));
    msg.set_threshold(Valid(w.threshold));
    msg.set_value(Valid(w.value));
    msg.set_count(static_cast<int32_t>(w.count));
    msg.set_need(static_cast<int32_t>(w.need));
    msg.set_first_unix(UnixSeconds(w.first));
    msg.set_last_unix(UnixSeconds(w.last));
    for (const Progress& p : w.progress) {
      v1::Progress* pm = msg.add_progress();
      pm->set_threshold(Valid(p.threshold));
      pm->set_count(static_cast<int32_t>(p.count));
      pm->set_need(static_cast<int32_t>(p.need));
    }
    msg.set_exempt(Valid(w.exempt));
    // Once set, the flag survives a message without lines, since the controller still has the
    // earlier ones.
    st.lines = msg.lines_size() > 0 || (before != nullptr && before->lines);
    out.sent[key] = st;
    out.list.push_back(std::move(msg));
  }
  return out;
}

std::vector<v1::Departure> BuildDepartures(const SentMap& prev, const SentMap& next,
                                           const std::vector<Departure>& drained,
                                           store::Time start) {
  std::unordered_map<WatchKey, const Departure*, WatchKeyHash> by_key;
  // The pointers refer into drained, which outlives this map. Assigning by key lets a later entry
  // replace an earlier one.
  for (const Departure& d : drained) by_key[WatchKey{d.rule, d.value}] = &d;
  std::vector<v1::Departure> out;
  // Walking prev rather than drained leaves out pairs that were never sent. The result follows the
  // hash map's order, which is unspecified.
  for (const auto& [key, state] : prev) {
    if (next.contains(key)) continue;
    v1::Departure d;
    d.set_rule(Valid(key.rule));
    d.set_value(Valid(key.value));
    auto it = by_key.find(key);
    if (it != by_key.end()) {
      d.set_reason(Valid(it->second->reason));
      d.set_at_unix(UnixSeconds(it->second->at));
    } else {
      d.set_reason("expired");
      d.set_at_unix(UnixSeconds(start));
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace korvantile::control
