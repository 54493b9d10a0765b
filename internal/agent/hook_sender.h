// HookSender posts every new ban of the machine once to each hook named in
// agent.yaml, as a small JSON object, and logs each outcome. It follows the
// sanctions table by id through a read-only view of its own, from where
// the table ended when it was made, so bans stored before (those restored
// at start among them) are never posted. The cursor moves before the post:
// a ban is offered once, whatever its hooks answer; detect-only records are
// passed over.
//
// Threads: Run, the view and the cursor belong to the sender's own task;
// Wake may be called from any thread and never waits (one pending wake
// absorbs the rest).
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/agent.h"
#include "internal/errors/error.h"
#include "internal/http/client.h"
#include "internal/log/log.h"
#include "internal/queue/queue.h"
#include "internal/store/sanction.h"
#include "internal/store/store.h"

namespace korvantile::agent {

// The time one post may take when its hook names none.
inline constexpr std::chrono::seconds kDefaultHookTimeout{5};
// How often the sender looks for new bans without being woken.
inline constexpr std::chrono::seconds kHookTick{30};
// Bans read at once.
inline constexpr int kHookPage = 200;

class HookSender {
 public:
  // Reads where the table ends as the cursor; fails with the store's error.
  static errors::Result<std::unique_ptr<HookSender>> Make(std::vector<config::Hook> hooks,
                                                          store::Store view, log::Logger log,
                                                          http::ClientOptions client = {});

  // Passes on every tick and wake until stop is requested.
  void Run(std::stop_token stop, std::chrono::milliseconds tick = kHookTick);
  void Wake() { (void)wake_.TryPush(Signal{}); }

  // One pass: every ban after the cursor, page by page.
  void Pass(std::stop_token stop);

  // The sender's own view of the state file (its Drain and Resume are safe
  // beside the sender's task).
  store::Store& view() { return st_; }

 private:
  struct Signal {};

  HookSender(std::vector<config::Hook> hooks, store::Store view, log::Logger log,
             http::ClientOptions client, int64_t cursor)
      : hooks_(std::move(hooks)),
        st_(std::move(view)),
        log_(std::move(log)),
        client_(std::move(client)),
        cursor_(cursor) {}

  void Deliver(const store::Sanction& s, std::stop_token stop);

  std::vector<config::Hook> hooks_;
  store::Store st_;
  log::Logger log_;
  http::Client client_;
  queue::Queue<Signal> wake_{1};
  int64_t cursor_;  // id of the last sanction taken
};

// The sender of a machine that enforces and names hooks, on a read-only view
// of the state file of its own, for the caller to Run on a task at once;
// nullptr, with the reason logged, when the view cannot be opened or read
// (the agent then runs without hooks until its next start).
std::unique_ptr<HookSender> OpenHookSender(std::vector<config::Hook> hooks,
                                           const std::string& state_path, const log::Logger& log);

// The JSON body posted for a ban; keys in a fixed order, "ports" left out
// for a ban of every port and "comment" and "categories" when empty.
std::string HookEvent(const store::Sanction& s);

// The time limit of one post to the hook.
std::chrono::milliseconds HookTimeout(const config::Hook& hook);

// The URL's host for the logs; "?" when it has none.
std::string HookHost(std::string_view url);

}  // namespace korvantile::agent
