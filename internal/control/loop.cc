#include "internal/control/loop.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/control/bundle.h"
#include "internal/control/enforcement.h"
#include "internal/control/http_error.h"
#include "internal/control/own_addresses.h"
#include "internal/duration/duration.h"
#include "internal/text/printable.h"

namespace korvantile::control {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kDefaultInterval = 30s;
// How often the enrolment is read again while there is none.
constexpr seconds kEnrolPoll = 5s;
// The least time between two lines of `Say`.
constexpr seconds kSayEvery = 300s;
// The stream's back-off: its first wait, its ceiling, and the wait after a
// refused credential.
constexpr seconds kRetryFirst = 2s;
constexpr seconds kRetryMax = 300s;
constexpr seconds kRetryRefused = 300s;
// Wakes make at most one sync a second.
constexpr nanoseconds kWakeGap = 1s;
constexpr milliseconds kSyncDeadline = 60s;
constexpr milliseconds kGeoDeadline = 120s;
// A round trip above this is logged as a warning.
constexpr nanoseconds kSlowSync = 5s;
// Own sanctions a request carries at most; a full page answered "OK" is
// followed at once by the next request.
constexpr int kSanctionPage = 1000;
// The controller's session starts with the last minute again.
constexpr seconds kOverlap = 60s;
// Seconds of change the feed's cursor never passes: a change of the last
// seconds may sit in a transaction that has not committed yet, and its row
// would land behind the cursor. Such rows go again with the next sync.
constexpr seconds kSettle = 2s;
// Clocks this far apart or closer are in step.
constexpr int64_t kSkewTolerance = 30;
// In delta mode the whole watched set is compared afresh this often.
constexpr seconds kWholeEvery = 300s;
// Lifts and orders logged one line each up to this many.
constexpr int kLinesEach = 5;

constexpr std::string_view kNotEnrolled =
    "not enrolled with the controller yet — run `tavrik enrol < token-file` on this machine; "
    "running on local configuration meanwhile";

std::string Dur(nanoseconds d) { return duration::Format(d.count()); }
std::string Millis(nanoseconds d) { return Dur(std::chrono::round<std::chrono::milliseconds>(d)); }

// Waits on a condition variable that only a stop request wakes.
class RealSleeper : public Sleeper {
 public:
  bool Sleep(nanoseconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

// The change-feed mark after the rows sent: the last changed row's, never
// within the last seconds.
store::ChangeMark Advance(store::ChangeMark mark, const std::vector<store::Sanction>& rows,
                          int64_t acked, store::Time now) {
  for (const store::Sanction& s : rows) {
    if (s.id > acked) continue;  // above the acknowledged: never part of the feed's order
    const store::ChangeMark m{s.updated_at, s.id};
    if (m.After(mark)) mark = m;
  }
  const store::ChangeMark settled{now - kSettle, std::numeric_limits<int64_t>::max()};
  return mark.After(settled) ? settled : mark;
}

class Loop {
 public:
  explicit Loop(Options o) : o_(std::move(o)) {
    if (o_.interval <= seconds(0)) o_.interval = kDefaultInterval;
    log_ = o_.logger.handler() ? o_.logger : log::Default();
    sleeper_ = o_.sleeper != nullptr ? o_.sleeper : &real_sleeper_;
    cadence_ = o_.interval;
    flow_start_ = Now();
  }

  errors::Status Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto e = o_.store->Enrolment();
      if (!e) return errors::Fail(std::move(e.error()));
      if (!e->Enrolled()) {
        Say(kNotEnrolled);
        if (!sleeper_->Sleep(kEnrolPoll, stop)) break;
        continue;
      }
      client_ = std::make_unique<Client>(o_.url, e->hostname, e->credential, e->fingerprint,
                                         o_.agent_version, o_.min_controller, o_.ca_file);
      Session(stop);
    }
    return {};
  }

 private:
  store::Time Now() const { return store::FromUnixSeconds(o_.clock->NowUnixSeconds()); }
  nanoseconds Mono() const { return nanoseconds(o_.clock->MonotonicNanos()); }

  void Say(std::string_view message) {
    const store::Time now = Now();
    if (said_ && now - last_said_ < kSayEvery) return;
    said_ = true;
    last_said_ = now;
    log_.Warn(message);
  }

  void Session(std::stop_token outer) {
    std::stop_source session;
    std::stop_callback forward(outer, [&session] { session.request_stop(); });
    const std::stop_token stop = session.get_token();
    auto e = o_.store->Enrolment();
    if (!e) {
      log_.Error("reading enrolment", {{"err", e.error()}});
      return;
    }
    {
      std::lock_guard lock(mu_);
      cur_ = store::SyncState{.config_revision = e->config_revision,
                              .fleet_cursor = e->fleet_cursor,
                              .lift_cursor = e->lift_cursor,
                              .order_cursor = e->order_cursor,
                              .acked_cursor = e->acked_cursor,
                              .controller_version = e->controller_version};
      // Without a bundle on disk (set aside at start, or never written) no
      // revision is in force, and the controller is told so.
      if (!o_.received_dir.empty() && !HasBundle(o_.received_dir)) cur_.config_revision.clear();
      last_sync_ = e->last_sync;
      ticking_ = false;
    }
    // The controller's session starts again a minute before the last answer,
    // or where an earlier session of this run left the feed, if earlier.
    const store::ChangeMark from_row = e->last_sync == store::Time{}
                                           ? store::ChangeMark{}
                                           : store::ChangeMark{e->last_sync - kOverlap, 0};
    if (!feed_started_ || changes_.After(from_row)) changes_ = from_row;
    feed_started_ = true;
    // Ends, and is joined, before the session returns.
    std::jthread stream([this, stop] { StreamLoop(stop); });
    SyncOnce(stop);

    queue::Queue<char> never(1);
    queue::Queue<char>* wake = o_.wake != nullptr ? o_.wake : &never;
    {
      // The period an answer set stays; otherwise the configured one.
      std::lock_guard lock(mu_);
      next_tick_ = Steady::now() + cadence_;
      ticking_ = true;
    }
    nanoseconds wake_ref = Mono();
    while (!stop.stop_requested()) {
      Steady::time_point deadline;
      {
        std::lock_guard lock(mu_);
        deadline = next_tick_;
      }
      const bool woken = wake->TakeUntil(deadline, stop).has_value();
      if (stop.stop_requested()) break;
      if (!woken) {
        std::lock_guard lock(mu_);
        const Steady::time_point now = Steady::now();
        if (now < next_tick_) continue;  // the cadence changed meanwhile
        next_tick_ += cadence_;
        if (next_tick_ <= now) next_tick_ = now + cadence_;  // no backlog of ticks
      } else if (const nanoseconds since = Mono() - wake_ref; since < kWakeGap) {
        if (!sleeper_->Sleep(kWakeGap - since, stop)) break;
      }
      wake_ref = Mono();
      auto now_enrolled = o_.store->Enrolment();
      // A new enrolment (credential, pin or name) starts a new session.
      if (!now_enrolled || now_enrolled->credential != client_->credential() ||
          now_enrolled->fingerprint != client_->fingerprint() ||
          now_enrolled->hostname != client_->hostname()) {
        break;
      }
      SyncOnce(stop);
    }
    session.request_stop();
  }

  void StreamLoop(std::stop_token stop) {
    retry_ = kRetryFirst;
    while (!stop.stop_requested()) {
      store::SyncState at;
      {
        std::lock_guard lock(mu_);
        at = cur_;
      }
      errors::Status ended = client_->Stream(
          at.config_revision, at.fleet_cursor, at.lift_cursor, at.order_cursor,
          [this](v1::SyncResponse& frame) { return OnFrame(frame); }, stop);
      if (stop.stop_requested()) return;
      const errors::Error err = ended ? errors::Error("stream closed") : ended.error();
      if (stream_up_) {
        log_.Warn("controller stream lost — polling until it is back",
                  {{"err", err}, {"retry", Dur(retry_)}});
        stream_up_ = false;
      } else {
        log_.Debug("controller stream unavailable", {{"err", err}, {"retry", Dur(retry_)}});
      }
      if (HTTPStatusOf(err) == 401) retry_ = kRetryRefused;
      if (!sleeper_->Sleep(Jittered(retry_), stop)) return;
      retry_ = std::min<nanoseconds>(retry_ * 2, kRetryMax);
    }
  }

  errors::Status OnFrame(v1::SyncResponse& frame) {
    if (!stream_up_) {
      stream_up_ = true;
      log_.Info("controller stream open", {{"controller", client_->url()},
                                           {"controller_version", frame.controller_version()}});
      retry_ = kRetryFirst;
      std::lock_guard lock(mu_);
      sent_.clear();  // the next sync sends the whole watched set
    }
    return Apply(frame);
  }

  // d plus up to a quarter more, drawn evenly.
  nanoseconds Jittered(nanoseconds d) {
    std::uniform_int_distribution<int64_t> extra(0, d.count() / 4);
    return d + nanoseconds(extra(rng_));
  }

  void SyncOnce(std::stop_token stop) {
    // A full page answered "OK" is followed at once by the next.
    while (SyncStep(stop) && !stop.stop_requested()) {
    }
  }

  // One request and its answer; true when the next should follow at once.
  bool SyncStep(std::stop_token stop) {
    store::SyncState at;
    store::Time last_sync;
    SentMap sent;
    {
      std::lock_guard lock(mu_);
      at = cur_;
      last_sync = last_sync_;
      sent = sent_;
    }
    const store::Time start = Now();
    const nanoseconds began = Mono();
    v1::SyncRequest req;
    req.set_config_revision(at.config_revision);
    req.set_fleet_cursor(at.fleet_cursor);
    req.set_lift_cursor(at.lift_cursor);
    req.set_order_cursor(at.order_cursor);
    req.set_acked_cursor(static_cast<uint64_t>(at.acked_cursor));
    req.set_sanctions_cursor(static_cast<uint64_t>(at.acked_cursor));

    // Own sanctions: the feed after its mark among the acknowledged ids,
    // then the ones the controller has not seen.
    std::optional<store::Time> since;
    if (last_sync != store::Time{}) since = last_sync - kOverlap;
    auto rows = o_.store->ChangedSince(at.acked_cursor, changes_, kSanctionPage);
    if (!rows) {
      log_.Error("reading sanctions to report", {{"err", rows.error()}});
      rows = std::vector<store::Sanction>{};
    }
    for (const store::Sanction& s : *rows) {
      v1::Sanction* out = req.add_sanctions();
      *out = ToProto(s, start);
      if (auto lines = o_.store->EvidenceFor(s.id); lines) {
        const bool attach =
            s.id > at.acked_cursor || !since ||
            std::any_of(lines->begin(), lines->end(),
                        [&](const store::EvidenceLine& l) { return l.at > *since; });
        if (attach) {
          for (const store::EvidenceLine& l : *lines) {
            *out->add_evidence() = EvidenceToProto(l, s, o_.source_port);
          }
        }
      }
      if (static_cast<uint64_t>(s.id) > req.sanctions_cursor()) req.set_sanctions_cursor(s.id);
    }
    const nanoseconds reading = Mono() - began;

    const nanoseconds watch_began = Mono();
    auto addresses = o_.own_addresses ? o_.own_addresses() : OwnAddresses();
    auto health = o_.store->Health();
    *req.mutable_enforcement() =
        EnforcementOf(health ? *health : std::optional<store::Health>(), std::move(addresses));

    std::optional<SentMap> built_sent;
    if (o_.watch) {
      built_sent = Watch(req, sent, start);
    }
    const nanoseconds watching = Mono() - watch_began;

    std::vector<HitCount> live;
    if (o_.flow) live = o_.flow();
    for (const HitCount& h : live) *req.add_hits() = HitToProto(h, false);
    for (const HitCount& h : backfill_) *req.add_hits() = HitToProto(h, true);
    req.set_now_unix(store::UnixSeconds(Now()));
    const nanoseconds building = Mono() - began;

    const nanoseconds sent_at = Mono();
    auto answer = client_->Sync(req, stop, kSyncDeadline);
    const nanoseconds round_trip = Mono() - sent_at;
    std::vector<log::Attr> timings = {
        {"round_trip", Millis(round_trip)},  {"building", Millis(building)},
        {"reading", Millis(reading)},        {"watching", Millis(watching)},
        {"sanctions", req.sanctions_size()}, {"hits", req.hits_size()},
        {"watched", req.watched_size()}};
    if (round_trip > kSlowSync) {
      log_.Log(log::kWarn, "controller sync slow", std::move(timings));
    } else {
      log_.Log(log::kDebug, "controller sync", std::move(timings));
    }

    if (!answer) {
      if (stop.stop_requested()) {
        // Stopping is no outage; what was drained goes back all the same.
        GiveBack(std::move(live), std::move(built_sent));
        return false;
      }
      if (!down_) {
        log_.Warn("controller unreachable — enforcing on the last configuration received",
                  {{"controller", client_->url()}, {"err", answer.error()}});
        down_ = true;
      }
      const std::string failure = answer.error().message();
      (void)o_.write([failure](store::Store& s) { return s.SyncFailed(failure); });
      GiveBack(std::move(live), std::move(built_sent));
      return false;
    }

    lines_since_ = start;
    delta_ok_ = answer->accepts_watched_delta();
    undelivered_.clear();
    if (built_sent) {
      std::lock_guard lock(mu_);
      if (answer->resend_watched()) {
        sent_.clear();
        spare_ = std::move(*built_sent);
      } else {
        spare_ = std::move(sent_);
        sent_ = std::move(*built_sent);
      }
    }
    if (!backfill_.empty()) {
      log_.Info("hits backfilled to the controller from the windows",
                {{"minutes_and_offenders", backfill_.size()}});
      backfill_.clear();
    }
    if (o_.backfill && !backfilled_) {
      store::Time from = flow_start_;
      const int64_t held = answer->hits_held_since_unix();
      if (held > 0 && store::FromUnixSeconds(held) < flow_start_)
        from = store::FromUnixSeconds(held);
      backfill_ = o_.backfill(from);
      backfilled_ = true;
    }
    if (down_) {
      log_.Info(
          "controller reachable again",
          {{"controller", client_->url()}, {"controller_version", answer->controller_version()}});
      down_ = false;
    }
    const bool refused =
        answer->has_verdict() && answer->verdict().status() != v1::Verdict::STATUS_OK;
    const bool ok = answer->has_verdict() && !refused;
    // An answer the stopping agent no longer takes is no fault: the next
    // start syncs again.
    if (errors::Status applied = Apply(*answer);
        !applied && !applied.error().Is(errors::Code::kCanceled)) {
      log_.Error("applying the controller's answer", {{"err", applied.error()}});
    }
    // The feed moves only past what the controller took.
    if (!refused) changes_ = Advance(changes_, *rows, at.acked_cursor, start);
    return ok && rows->size() == static_cast<size_t>(kSanctionPage);
  }

  // What a sync drained from the agent and could not deliver goes with the
  // next one: the live counts back to the agent, the new watched map kept
  // for reuse (the departures stay in undelivered_).
  void GiveBack(std::vector<HitCount> live, std::optional<SentMap> built) {
    if (o_.unflow && !live.empty()) o_.unflow(std::move(live));
    if (built) {
      std::lock_guard lock(mu_);
      spare_ = std::move(*built);
    }
  }

  // Fills the watched set and its departures; gives the new sent map.
  SentMap Watch(v1::SyncRequest& req, const SentMap& sent, store::Time start) {
    const bool delta = delta_ok_ && !sent.empty();
    req.set_watched_delta(delta);
    std::optional<store::Time> line_time;
    if (delta && lines_since_ != store::Time{}) line_time = lines_since_;
    SinceTest since = [&](const std::string& rule, const std::string& value) {
      auto it = sent.find(WatchKey{rule, value});
      return it != sent.end() && it->second.lines ? *line_time : store::Time{};
    };
    SameTest same = [&](const std::string& rule, const std::string& value, int64_t count,
                        int64_t need, store::Time first, store::Time last) {
      auto it = sent.find(WatchKey{rule, value});
      if (it == sent.end() || !it->second.lines) return false;
      const SentState& st = it->second;
      return st.count == count && st.need == need && st.first == store::UnixSeconds(first) &&
             st.last == store::UnixSeconds(last);
    };
    const bool use_same = delta && whole_ && start - whole_at_ < kWholeEvery;
    if (!use_same) {
      whole_ = true;
      whole_at_ = start;
    }
    SentMap reuse;
    {
      std::lock_guard lock(mu_);
      reuse = std::move(spare_);
      spare_ = SentMap();
    }
    reuse.clear();
    o_.watch(0, line_time ? &since : nullptr, use_same ? &same : nullptr, watched_);
    BuiltWatched built = BuildWatched(watched_, sent, delta, line_time, &reuse);
    for (v1::Watched& w : built.list) *req.add_watched() = std::move(w);

    if (o_.departures) {
      for (Departure& d : o_.departures()) {
        WatchKey key{d.rule, d.value};
        undelivered_[std::move(key)] = std::move(d);
      }
    }
    std::vector<Departure> drained;
    drained.reserve(undelivered_.size());
    for (const auto& [key, d] : undelivered_) drained.push_back(d);
    for (v1::Departure& d : BuildDepartures(sent, built.sent, drained, start)) {
      *req.add_departures() = std::move(d);
    }
    return std::move(built.sent);
  }

  // Applies one answer under mu_, from a sync or the stream.
  errors::Status Apply(v1::SyncResponse& a) {
    std::lock_guard lock(mu_);
    const store::Time now = Now();
    store::SyncState st = cur_;
    st.controller_version = a.controller_version();
    st.last_error.clear();

    if (a.now_unix() > 0) {
      const int64_t skew = a.now_unix() - store::UnixSeconds(now);
      const int64_t prev = cur_.clock_skew;
      st.clock_skew = skew;
      const bool out = std::abs(skew) > kSkewTolerance;
      const bool was_out = std::abs(prev) > kSkewTolerance;
      if (out && !was_out) {
        log_.Warn("this machine's clock disagrees with the controller's — check NTP on both",
                  {{"skew", Dur(seconds(skew))}, {"controller", client_->url()}});
      } else if (!out && was_out) {
        log_.Info("clock in step with the controller again", {{"skew", Dur(seconds(skew))}});
      }
    }

    if (a.has_verdict() && a.verdict().status() != v1::Verdict::STATUS_OK) {
      // The controller's own words, kept in the log and the state file:
      // bounded as an error body is.
      const std::string why = text::Abridge(a.verdict().message(), kMaxErrorBody);
      if (why != last_verdict_) {
        log_.Error("controller refuses this agent", {{"why", why},
                                                     {"controller_version", a.controller_version()},
                                                     {"agent_version", o_.agent_version}});
        last_verdict_ = why;
      }
      st.last_error = why;
      return Save(st, now);
    }
    if (!last_verdict_.empty()) {
      log_.Info("controller accepts this agent again",
                {{"controller_version", a.controller_version()}});
      last_verdict_.clear();
    }

    const auto acked = static_cast<int64_t>(a.acked_cursor());
    if (a.resend_from_acked()) {
      if (acked < st.acked_cursor) {
        log_.Info("the controller asks for this machine's history again",
                  {{"from", acked}, {"held", st.acked_cursor}});
      }
      st.acked_cursor = acked;
    } else if (acked > st.acked_cursor) {
      st.acked_cursor = acked;
    }

    FetchGeo(a);

    if (a.has_settings()) {
      const seconds period = SetCadence(a.settings().sync_seconds());
      if (errors::Status took = o_.handler->ApplySettings(SettingsFromProto(a.settings(), period));
          !took) {
        log_.Error("the controller's settings were refused — keeping the last ones taken",
                   {{"err", took.error()}});
        st.last_error = "settings refused: " + took.error().message();
      }
    }

    if (a.has_config()) ApplyBundle(a.config(), st);

    if (a.fleet_size() > 0) {
      std::vector<store::Sanction> fleet;
      fleet.reserve(a.fleet_size());
      for (const v1::Sanction& s : a.fleet()) fleet.push_back(FromProto(s));
      if (errors::Status done = o_.handler->ApplyFleet(std::move(fleet)); !done) {
        log_.Error("applying fleet sanctions", {{"n", a.fleet_size()}, {"err", done.error()}});
        st.last_error = "fleet: " + done.error().message();
        return Save(st, now);
      }
    }
    st.fleet_cursor = std::max(st.fleet_cursor, a.fleet_cursor());

    // An answer may bring again what an earlier one brought (a frame on the
    // stream, then the answer to a sync asked before that frame was applied):
    // lifts and orders at or below their cursor were applied already, and
    // applying them again would lift a later ban or lengthen a ban anew.
    std::vector<Lift> lifts = LiftsFromProto(a.lifts());
    std::erase_if(lifts, [&](const Lift& l) { return l.id <= st.lift_cursor; });
    if (!lifts.empty()) {
      if (errors::Status done = o_.handler->ApplyLifts(lifts); !done) {
        log_.Error("applying the lifts", {{"n", lifts.size()}, {"err", done.error()}});
        st.last_error = "lifts: " + done.error().message();
        return Save(st, now);
      }
      LogLifts(lifts);
      for (const Lift& l : lifts) st.lift_cursor = std::max(st.lift_cursor, l.id);
    }

    std::vector<Order> orders = OrdersFromProto(a.orders());
    std::erase_if(orders, [&](const Order& o) { return o.id <= st.order_cursor; });
    if (!orders.empty()) {
      auto results = o_.handler->ApplyOrders(orders);
      if (!results) {
        log_.Error("applying the bans the operator ordered",
                   {{"n", orders.size()}, {"err", results.error()}});
        st.last_error = "orders: " + results.error().message();
        return Save(st, now);
      }
      LogOrders(orders, *results);
      for (const Order& o : orders) st.order_cursor = std::max(st.order_cursor, o.id);
    }
    return Save(st, now);
  }

  // At most one download an answer; a hash tried is not fetched again.
  void FetchGeo(const v1::SyncResponse& a) {
    const std::pair<std::string, std::string> kinds[] = {{"country", a.geoip_country_hash()},
                                                         {"asn", a.geoip_asn_hash()}};
    for (const auto& [kind, hash] : kinds) {
      if (hash.empty() || hash == o_.handler->GeoHash(kind)) continue;
      if (auto tried = geo_tried_.find(kind); tried != geo_tried_.end() && tried->second == hash) {
        continue;
      }
      geo_tried_[kind] = hash;
      // Bounded by its own deadline, not by the link's stop.
      auto data = client_->GetBytes("/v1/agent/geoip/" + kind, {}, kGeoDeadline);
      if (!data) {
        log_.Warn("fetching the geo database from the controller failed",
                  {{"kind", kind}, {"err", data.error()}});
        return;
      }
      const size_t bytes = data->size();
      if (errors::Status done = o_.handler->ApplyGeo(kind, hash, std::move(*data)); !done) {
        log_.Warn("the geo database from the controller was refused",
                  {{"kind", kind}, {"err", done.error()}});
      } else {
        log_.Info("geo database received from the controller", {{"kind", kind}, {"bytes", bytes}});
      }
      return;
    }
  }

  void ApplyBundle(const v1::Config& config, store::SyncState& st) {
    const std::string& revision = config.revision();
    if (revision == st.config_revision || revision == failed_revision_) return;
    if (errors::Status written = WriteBundle(o_.received_dir, config.files()); !written) {
      log_.Error("writing the received configuration",
                 {{"dir", o_.received_dir}, {"err", written.error()}});
      st.last_error = "writing configuration: " + written.error().message();
      return;
    }
    if (errors::Status done = o_.handler->ApplyConfig(revision, o_.received_dir); !done) {
      log_.Error("the received configuration was refused — keeping the previous one",
                 {{"revision", revision}, {"err", done.error()}});
      // The bundle in force goes back on disk, so that a restart loads it
      // and not the refused one.
      if (errors::Status back = RestoreBundle(o_.received_dir); !back) {
        log_.Error("putting the previous configuration back failed",
                   {{"dir", o_.received_dir}, {"err", back.error()}});
      }
      failed_revision_ = revision;
      st.last_error = "configuration " + revision + " refused: " + done.error().message();
      return;
    }
    KeepBundle(o_.received_dir);
    log_.Info("configuration received from the controller",
              {{"revision", revision}, {"files", config.files_size()}});
    st.config_revision = revision;
    failed_revision_.clear();
  }

  void LogLifts(const std::vector<Lift>& lifts) {
    if (lifts.size() > kLinesEach) {
      log_.Info("lifts", {{"n", lifts.size()},
                          {"by", lifts[0].by},
                          {"reason", lifts[0].reason},
                          {"action", "unban"}});
      return;
    }
    for (const Lift& l : lifts) {
      log_.Info("lift", {{"value", l.value},
                         {"by", l.by},
                         {"reason", l.reason},
                         {"action", "unban"},
                         {"withdraw_report", l.withdraw_report}});
    }
  }

  void LogOrders(const std::vector<Order>& orders, const std::vector<std::string>& results) {
    auto result = [&](size_t i) { return i < results.size() ? results[i] : std::string(); };
    if (orders.size() > kLinesEach) {
      int banned = 0;
      int failed = 0;
      for (size_t i = 0; i < orders.size(); ++i) {
        const std::string r = result(i);
        if (r.starts_with("banned") || r.starts_with("ban extended") || r.starts_with("recorded")) {
          ++banned;
        } else if (r.starts_with("failed")) {
          ++failed;
        }
      }
      log_.Info("bans ordered by the operator", {{"n", orders.size()},
                                                 {"banned", banned},
                                                 {"failed", failed},
                                                 {"by", orders[0].by},
                                                 {"reason", orders[0].reason},
                                                 {"action", "ban"}});
      return;
    }
    for (size_t i = 0; i < orders.size(); ++i) {
      log_.Info("ban ordered by the operator", {{"value", orders[i].value},
                                                {"by", orders[i].by},
                                                {"reason", orders[i].reason},
                                                {"action", "ban"},
                                                {"result", result(i)}});
    }
  }

  // With mu_ held.
  errors::Status Save(const store::SyncState& st, store::Time at) {
    cur_ = st;
    last_sync_ = at;
    return o_.write([st, at](store::Store& s) { return s.SaveSync(st, at); });
  }

  // With mu_ held: the period for sync_seconds (0: the configured one).
  seconds SetCadence(uint32_t sync_seconds) {
    const seconds period = sync_seconds == 0 ? o_.interval : seconds(sync_seconds);
    if (period != cadence_) {
      cadence_ = period;
      if (ticking_) next_tick_ = Steady::now() + period;
      log_.Info("sync cadence set by the controller", {{"every", Dur(period)}});
    }
    return period;
  }

  Options o_;
  log::Logger log_;
  RealSleeper real_sleeper_;
  Sleeper* sleeper_ = nullptr;
  // The current session's client; replaced only between sessions, when no
  // stream task runs.
  std::unique_ptr<Client> client_;

  std::mutex mu_;
  store::SyncState cur_;                          // guarded by mu_
  store::Time last_sync_{};                       // guarded by mu_
  seconds cadence_{0};                            // guarded by mu_
  Steady::time_point next_tick_{};                // guarded by mu_
  bool ticking_ = false;                          // guarded by mu_
  SentMap sent_;                                  // guarded by mu_
  SentMap spare_;                                 // guarded by mu_
  std::string failed_revision_;                   // guarded by mu_ (apply)
  std::map<std::string, std::string> geo_tried_;  // guarded by mu_ (apply)
  std::string last_verdict_;                      // guarded by mu_ (apply)

  // The link task's own.
  bool said_ = false;
  store::Time last_said_{};
  bool down_ = false;
  store::Time lines_since_{};
  bool whole_ = false;
  store::Time whole_at_{};
  bool delta_ok_ = false;
  store::Time flow_start_{};
  std::vector<HitCount> backfill_;
  bool backfilled_ = false;
  // Where the change feed goes on: only moved past rows a sync delivered.
  store::ChangeMark changes_;
  bool feed_started_ = false;
  // Departures drained from the agent and not delivered yet, by offender.
  std::unordered_map<WatchKey, Departure, WatchKeyHash> undelivered_;
  // The agent's watched offenders, filled in place by each sync.
  std::vector<Watched> watched_;

  // The stream task's own.
  bool stream_up_ = false;
  nanoseconds retry_ = kRetryFirst;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace

errors::Status Run(std::stop_token stop, Options options) {
  if (options.store == nullptr || !options.write || options.handler == nullptr) {
    return errors::Fail("control: store, write and handler are required");
  }
  Loop loop(std::move(options));
  return loop.Run(stop);
}

}  // namespace korvantile::control
