// Loop is the controller link: for the agent's whole life it waits until
// the state file holds an enrolment, runs one session per credential, and
// applies every answer of the controller, from a sync or from the answer
// stream, in one way. A session keeps the stream open (reopened with a
// back-off of 2 s doubling to 300 s plus up to a quarter more, 300 s after a
// refusal, back to 2 s with the first frame) and syncs at once, on its
// ticker and on wakes (at most one a second).
//
// A sync sends this machine's own sanctions that changed, following the
// state file's change feed by (update time, id) so that every change goes
// out even when more than a page changes within a minute; its evidence, its
// health, the watched offenders (whole or as a delta), their departures and
// the hit counts. What a failed sync drained from the agent (hit counts,
// departures) goes with the next one.
//
// The link changes nothing of the agent's state itself but the received
// bundle: every change goes through the Handler or the Write option, which
// the agent runs on its main loop. Run returns only after the stream task
// of its last session has ended, so the caller may close the store view
// once Run returned.
//
// Thread safety: Run is called once, on a task of its own. The link's own
// two tasks share its state under one lock (mu_), which apply holds for the
// whole of one answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/control/client.h"
#include "internal/control/records.h"
#include "internal/errors/error.h"
#include "internal/log/log.h"
#include "internal/queue/queue.h"
#include "internal/store/store.h"
#include "korvantile/v1/agent.pb.h"

namespace korvantile::control {

// The operations the agent offers the link. Each is called from a link task
// and returns when the agent has carried the change out on its main loop.
class Handler {
 public:
  virtual ~Handler() = default;
  // No error: the revision is the agent's current one. An error: it is not
  // written or applied again while it stays the refused one.
  virtual errors::Status ApplyConfig(const std::string& revision, const std::string& dir) = 0;
  virtual errors::Status ApplyFleet(std::vector<store::Sanction> fleet) = 0;
  virtual errors::Status ApplyGeo(const std::string& kind, const std::string& hash,
                                  std::string data) = 0;
  virtual errors::Status ApplyLifts(std::vector<Lift> lifts) = 0;
  // One result text per order, in the orders' order.
  virtual errors::Result<std::vector<std::string>> ApplyOrders(std::vector<Order> orders) = 0;
  // An error: the agent cannot use these settings and keeps the last ones
  // it took; nothing of them is applied or stored.
  virtual errors::Status ApplySettings(const Settings& settings) = 0;
  // The hash of the installed database of that kind, "" when none.
  virtual std::string GeoHash(const std::string& kind) = 0;
};

// How the link waits out its delays (the enrolment poll, the stream's
// back-off, the rest of a second between wakes); tests replace it.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Waits d or until stop; true when the whole time passed.
  virtual bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// A change of the state file, run by the agent on its main handle.
using StoreChange = std::function<errors::Status(store::Store&)>;

// Given rule and value: the time after which lines are new (zero: all).
using SinceTest = std::function<store::Time(const std::string& rule, const std::string& value)>;
// Given rule, value, count, need, first and last: the offender is unchanged.
using SameTest =
    std::function<bool(const std::string& rule, const std::string& value, int64_t count,
                       int64_t need, store::Time first, store::Time last)>;

struct Options {
  // Required: the link's own view (read only), the runner of store changes
  // on the main loop, and the agent's side.
  store::Store* store = nullptr;
  std::function<errors::Status(StoreChange)> write;
  Handler* handler = nullptr;

  std::string url;  // the controller's base URL
  std::string agent_version;
  std::string min_controller;
  std::string received_dir;  // where the received bundle lives
  // Roots trusted for the controller in place of the system's; "" for those.
  std::string ca_file;

  // Each absent function switches its part of the exchange off.
  // The offenders near a threshold (limit 0 means all), written into the
  // list the link keeps from call to call, so that its entries are reused.
  std::function<void(int limit, const SinceTest* since, const SameTest* same,
                     std::vector<Watched>& out)>
      watch;
  std::function<std::vector<HitCount>()> flow;        // drains the live hit counts
  std::function<void(std::vector<HitCount>)> unflow;  // takes back undelivered counts
  std::function<std::vector<Departure>()> departures;
  // Per-minute counts of the remembered hits older than the time.
  std::function<std::vector<HitCount>(store::Time)> backfill;
  SourcePortFn source_port;

  std::chrono::seconds interval{0};    // the sync period; 0 or less: 30 s
  queue::Queue<char>* wake = nullptr;  // each signal asks for a sync soon
  log::Logger logger;                  // no handler: the process's default logger

  const clock::Clock* clock = &clock::SystemClock();
  Sleeper* sleeper = nullptr;  // absent: real waits
  // This machine's public addresses; absent: OwnAddresses().
  std::function<std::vector<std::string>()> own_addresses;
};

// Runs the link until stop is requested. Fails only on incomplete options
// ("control: store, write and handler are required") or an unreadable
// enrolment.
errors::Status Run(std::stop_token stop, Options options);

}  // namespace korvantile::control
