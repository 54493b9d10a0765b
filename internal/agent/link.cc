/*
 * Connects the controller link to the agent by building callbacks over the agent's evaluator,
 * decider, store and attribution index. Most callbacks hand a lambda to the handler's Do, and
 * inside it the evaluator's entries are converted to the link's records or back. Hit counts go out
 * through flow and can return through unflow, so the two conversions have to agree on key and
 * kind. RunLink then consumes the finished options until the link ends.
 */
#include "internal/agent/link.h"

#include <string>
#include <utility>

#include "internal/agent/agent.h"
#include "internal/agent/config_swap.h"
#include "internal/agent/control_handler.h"
#include "internal/store/sanction_value.h"

namespace korvantile::agent {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// Integer division drops the part below a second: 1'999'999'999 becomes second 1.
store::Time TimeOfNanos(int64_t nanos) { return store::FromUnixSeconds(nanos / kSecond); }

// The reason the decider exempts an offender key at now; "" when it does
// not, or when the key is no value.
std::string ExemptReason(sanction::Decider& decider, std::string_view key, int64_t now) {
  auto value = store::ParseValue(key);
  // A key that does not parse counts as not exempt, so its hits get an exempt part of 0.
  if (!value) return "";
  sanction::ExemptAnswer ex = decider.Exempted(*value, now);
  return ex.exempt ? ex.reason : "";
}

// Writes the evaluator's entry into w, reusing w's storage.
void FillWatched(control::Watched& w, const eval::Watched& e, sanction::Decider& decider,
                 int64_t now) {
  w.rule = e.rule;
  w.value = e.key;
  w.same = e.same;
  // w may still hold an entry from an earlier round, so everything beyond rule, value and same has
  // to be reset here.
  if (e.same) {
    w.threshold.clear();
    w.count = w.need = 0;
    w.first = w.last = store::Time{};
    w.lines.clear();
    w.progress.clear();
    w.exempt.clear();
    return;
  }
  w.threshold = e.threshold;
  w.count = e.count;
  w.need = e.need;
  w.first = TimeOfNanos(e.first);
  w.last = TimeOfNanos(e.last);
  w.lines.resize(e.lines.size());
  for (size_t i = 0; i < e.lines.size(); ++i) {
    w.lines[i].at = TimeOfNanos(e.lines[i].unix_nanos);
    w.lines[i].raw = e.lines[i].raw;
    w.lines[i].fields = e.lines[i].fields;
  }
  w.progress.resize(e.progress.size());
  for (size_t i = 0; i < e.progress.size(); ++i) {
    w.progress[i] =
        control::Progress{e.progress[i].threshold, e.progress[i].count, e.progress[i].need};
  }
  w.exempt = ExemptReason(decider, e.key, now);
}

// One clock reading serves the whole pass, so the hooks, the evaluator's selection and the exempt
// reasons judge the same instant. The hooks capture locals by reference and are valid only during
// this call.
void WatchOnLoop(Agent& agent, int limit, const control::SinceTest* since,
                 const control::SameTest* same, std::vector<control::Watched>& out) {
  const int64_t now = agent.clock().NowUnixNanos();
  sanction::Decider& decider = agent.decider();
  eval::WatchHooks hooks;
  hooks.exempted = [&](std::string_view key) { return !ExemptReason(decider, key, now).empty(); };
  hooks.banned = [&](std::string_view key) { return decider.BannedKey(key, now); };
  if (since != nullptr) {
    hooks.since = [since](std::string_view rule, std::string_view key) -> int64_t {
      const store::Time t = (*since)(std::string(rule), std::string(key));
      // A default Time is passed on as 0; any other is scaled to nanoseconds, so second 100
      // becomes 100'000'000'000.
      return t == store::Time{} ? 0 : store::UnixSeconds(t) * kSecond;
    };
  }
  if (same != nullptr) {
    hooks.same = [same](std::string_view rule, std::string_view key, int64_t count, int64_t need,
                        int64_t first, int64_t last) {
      // The times are cut to whole seconds exactly as FillWatched writes them, so the link can
      // compare them with an entry it received earlier.
      return (*same)(std::string(rule), std::string(key), count, need, TimeOfNanos(first),
                     TimeOfNanos(last));
    };
  }
  const std::vector<eval::Watched>& entries = agent.evaluator().WatchSinceFor(now, limit, hooks);
  // Entries left from the last call are overwritten in place, and surplus ones are dropped.
  out.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) FillWatched(out[i], entries[i], decider, now);
}

}  // namespace

std::vector<control::HitCount> HitCountsOf(const eval::FlowTable& flow,
                                           const std::function<bool(std::string_view)>& exempt) {
  std::vector<control::HitCount> out;
  out.reserve(flow.size());
  for (const auto& [k, n] : flow) {
    // The exempt part is contained in the count, not taken off it: 3 hits of an exempt key give
    // count 3 and exempt 3.
    const int64_t part = exempt(k.key) ? n : 0;
    control::HitCount h;
    h.value = k.key;
    if (k.test) {
      h.test = n;
      h.test_exempt = part;
    } else {
      h.count = n;
      h.exempt = part;
    }
    out.push_back(std::move(h));
  }
  return out;
}

eval::FlowTable FlowTableOf(const std::vector<control::HitCount>& counts) {
  eval::FlowTable table;
  for (const control::HitCount& h : counts) {
    // Zero counts create no key, and duplicates add up. Dropping the exempt part loses nothing,
    // because HitCountsOf works it out again at the next drain.
    if (h.count > 0) table[eval::FlowKey{h.value, false}] += h.count;
    if (h.test > 0) table[eval::FlowKey{h.value, true}] += h.test;
  }
  return table;
}

std::vector<control::HitCount> BackfillOf(const std::map<int64_t, eval::FlowTable>& minutes) {
  std::vector<control::HitCount> out;
  for (const auto& [minute, table] : minutes) {
    const store::Time at = store::FromUnixSeconds(minute);
    // The limit is tested between minutes, so a minute is never cut in half and the list may pass
    // the limit. With 2001 keys a minute the size goes 2001, 4002, 6003, and the fourth minute is
    // the first to be summed.
    if (out.size() >= kBackfillEntries) {
      control::HitCount summary;
      summary.at = at;
      // The summary keeps an empty value and adds each kind separately: 2000 keys with 2 hits each
      // and one test key with 5 give count 4000 and test 5.
      for (const auto& [k, n] : table) (k.test ? summary.test : summary.count) += n;
      out.push_back(std::move(summary));
      continue;
    }
    for (const auto& [k, n] : table) {
      control::HitCount h;
      h.value = k.key;
      (k.test ? h.test : h.count) = n;
      h.at = at;
      out.push_back(std::move(h));
    }
  }
  return out;
}

control::Options LinkOptions(Agent& agent, ControlHandler& handler, store::Store& view) {
  control::Options o;
  o.store = &view;
  o.handler = &handler;
  // The callbacks capture plain pointers, so the agent and the handler must outlive the options,
  // as must the view.
  Agent* a = &agent;
  ControlHandler* h = &handler;
  // The change is applied to the agent's own store, not to the link's view, and its status returns
  // to the caller through Do.
  o.write = [a, h](control::StoreChange change) {
    return h->Do([&] { return change(a->store()); });
  };
  o.url = agent.config().agent.controller;
  o.agent_version = agent.options().version;
  o.min_controller = std::string(kMinController);
  o.received_dir = ReceivedDirFor(agent.options().state_path);
  o.watch = [a, h](int limit, const control::SinceTest* since, const control::SameTest* same,
                   std::vector<control::Watched>& out) {
    errors::Status done = h->Do([&]() -> errors::Status {
      WatchOnLoop(*a, limit, since, same, out);
      return {};
    });
    // Without this the caller would take the entries of an earlier round for current ones.
    if (!done) out.clear();
  };
  o.flow = [a, h] {
    std::vector<control::HitCount> out;
    (void)h->Do([&]() -> errors::Status {
      const int64_t now = a->clock().NowUnixNanos();
      out = HitCountsOf(a->evaluator().Flow(), [&](std::string_view key) {
        return !ExemptReason(a->decider(), key, now).empty();
      });
      return {};
    });
    return out;
  };
  o.unflow = [a, h](std::vector<control::HitCount> counts) {
    (void)h->Do([&]() -> errors::Status {
      a->evaluator().Unflow(FlowTableOf(counts));
      return {};
    });
  };
  o.departures = [a, h] {
    std::vector<control::Departure> out;
    (void)h->Do([&]() -> errors::Status {
      for (eval::Departure& d : a->evaluator().Departures()) {
        out.push_back(control::Departure{std::move(d.rule), std::move(d.key), std::move(d.reason),
                                         TimeOfNanos(d.unix_nanos)});
      }
      return {};
    });
    return out;
  };
  o.backfill = [a, h](store::Time since) {
    std::vector<control::HitCount> out;
    (void)h->Do([&]() -> errors::Status {
      // The start goes in as nanoseconds, while the minutes come back keyed in Unix seconds.
      out = BackfillOf(a->evaluator().FlowBackfill(store::UnixSeconds(since) * kSecond));
      return {};
    });
    return out;
  };
  const attrib::Index* index = &agent.attribution();
  o.source_port = [index](const std::string& address, int64_t second, const std::string& method,
                          const std::string& path,
                          const std::string& query) -> std::optional<control::PortFound> {
    std::optional<attrib::Index::Found> found = index->Lookup(address, second, method, path, query);
    if (!found) return std::nullopt;
    return control::PortFound{found->port, found->host};
  };
  o.wake = &agent.link_wake();
  o.logger = agent.logger();
  o.clock = &agent.clock();
  return o;
}

void RunLink(std::stop_token stop, control::Options options, log::Logger log) {
  errors::Status done = control::Run(stop, std::move(options));
  // An error that arrives once a stop was requested is dropped, so an ordinary shutdown logs no
  // failure.
  if (!done && !stop.stop_requested()) {
    log.Error("controller link stopped — running on the last configuration received",
              {{"err", done.error()}});
  }
}

}  // namespace korvantile::agent
