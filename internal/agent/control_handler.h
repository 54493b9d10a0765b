// ControlHandler is the agent's side of the controller link: the link calls
// its operations from its own tasks, and each hands the work that changes the
// agent (configuration, fleet bans, lifts, ordered bans, the controller's
// settings, the geo databases) to the main loop through Do and waits for it.
// Loading a received bundle, installing a geo database and asking the report
// provider for a withdrawal happen on the link's task; only the swap, the
// rebuild and the store work go to the loop.
//
// Do queues one function on the loop's request queue, waiting at most
// RequestWaits::take for room, then at most RequestWaits::finish for the loop to run it.
// A function the loop has not begun when the wait ends is never run; one the
// loop has begun is waited for to its end. So a function run through Do may
// use the caller's values by reference. Once the agent stops (Stop, or the
// request queue closed), every waiting and later Do fails at once.
//
// Thread safety: the control::Handler operations and Do may be called from
// any task but the loop's (a Do from the loop would wait on itself); the
// *OnLoop functions run on the loop's task only. The machine state text is
// written on the loop and read by ApplyConfig on the link's task, under
// state_mu_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/control/loop.h"
#include "internal/control/records.h"
#include "internal/errors/error.h"
#include "internal/log/log.h"
#include "internal/store/sanction.h"

namespace korvantile::agent {

class Agent;

// What a Do answers when the loop leaves a request alone.
inline constexpr std::string_view kNotTaken =
    "the agent's main loop did not take the request in time";
inline constexpr std::string_view kNotFinished =
    "the agent's main loop did not finish the request in time";
inline constexpr std::string_view kStopping =
    "the agent is stopping — its main loop takes no more requests";

// A manual ban ordered without a length lasts this long.
inline constexpr int64_t kOrderForever = int64_t{3650} * 24 * 3600;
// Lifts and their answers logged one line each up to this many.
inline constexpr size_t kLiftLinesEach = 5;
// How long a report withdrawal may take at the provider.
inline constexpr std::chrono::seconds kWithdrawDeadline{10};

// How long a Do waits for the loop to take its function, then to run it.
struct RequestWaits {
  std::chrono::milliseconds take{std::chrono::seconds(30)};
  std::chrono::milliseconds finish{std::chrono::seconds(120)};
};

class ControlHandler : public control::Handler {
 public:
  // state: the machine state the controller last decided, "" when none.
  ControlHandler(Agent& agent, std::string state, RequestWaits waits = {});
  ~ControlHandler() override;

  // Runs f on the main loop and returns its error, or the error of a wait
  // that ran out (kNotTaken, kNotFinished) or of a stopping agent (kStopping,
  // code kCanceled).
  errors::Status Do(std::function<errors::Status()> f);
  // Ends every wait of Do at once, for good.
  void Stop();

  // control::Handler, called on the link's tasks.
  errors::Status ApplyConfig(const std::string& revision, const std::string& dir) override;
  errors::Status ApplyFleet(std::vector<store::Sanction> fleet) override;
  errors::Status ApplyGeo(const std::string& kind, const std::string& hash,
                          std::string data) override;
  errors::Status ApplyLifts(std::vector<control::Lift> lifts) override;
  errors::Result<std::vector<std::string>> ApplyOrders(std::vector<control::Order> orders) override;
  errors::Status ApplySettings(const control::Settings& settings) override;
  std::string GeoHash(const std::string& kind) override;

  // Withdraws this machine's reports on an address at the report provider,
  // on the link's task; says what came of it in the log.
  void Withdraw(const std::string& value, const std::string& by);

  // The work of the operations, on the loop's task.
  void SettingsOnLoop(const control::Settings& s);
  errors::Status FleetOnLoop(const std::vector<store::Sanction>& fleet);
  std::vector<std::string> OrdersOnLoop(const std::vector<control::Order>& orders);
  std::vector<std::string> LiftsOnLoop(const std::vector<control::Lift>& lifts);

  std::string state() const;
  bool fleet_on() const { return fleet_on_; }

 private:
  // One fleet sanction, counting it applied or skipped; an error stops the list.
  errors::Status FleetOne(store::Sanction s, int64_t now, int& applied, int& skipped);
  // One order's answer; report is set when the new ban carries a report.
  std::string OrderOne(const control::Order& order, int64_t now, bool& report);
  // Commits the batch and flushes the enforcer; the first failure.
  errors::Status CommitAndFlush(int64_t now);

  Agent& agent_;
  log::Logger log_;
  RequestWaits waits_;
  std::stop_source stopping_;
  // Set by the settings function; read by the fleet function. Loop only.
  bool fleet_on_ = false;
  mutable std::mutex state_mu_;
  std::string state_;  // guarded by state_mu_
};

}  // namespace korvantile::agent
