// Library runs nft through libnftables, the library behind the nft
// program, so that no batch starts a program: Apply takes the same script
// text as "nft -f -" and applies it as one transaction (a refused script
// changes nothing); Query takes the same arguments as the program ("-j",
// "-a", "-s" or "-t" first, then the command's words) and returns what nft
// would print. A refusal reads exactly as "nft -f -" prints it: "nft:
// refused: <nft's text, trimmed>" (engine.h).
//
// The library runs in a helper process (helper.h), this program's own
// binary started again from the descriptor of /proc/self/exe opened when
// the Library is made (so an upgrade on disk changes nothing until the
// agent restarts), in the network namespace of the Library's own thread,
// with no descriptor of this process but its channel and standard error.
// A call costs this process no descriptor: the script goes over the
// channel, and the helper reads it from memory.
//
// The time limit. Calls go to the helper one at a time; each caller waits
// at most the limit, counted from the call, queueing behind another
// caller's call included. A call that has not ended by then is ended: the
// helper is killed (SIGKILL), its caller is given "nft did not answer
// within <limit> — ended it" (kTimeout, IsTimeout: the script may have
// been applied, or not), and a new helper is started at once for the next
// call. A call whose limit passed before it reached the helper is not run:
// "nft did not answer within <limit> — not run" (kTimeout too). A helper
// that ends without answering (a crash, the kernel's memory killer) gives
// "nft: the helper process ended without answering — <reason>", no
// time-out: a script that makes nftables' library crash is taken apart as
// a refused one is; the helper is started again likewise, and one that
// ends while idle is replaced before the next call.
//
// The helper dies with the Library: the destructor kills it and reaps it,
// waiting at most kReapWait for a helper the kernel holds in a call.
// Should the process die first, the helper gets its death signal and its
// channel ends. The first helper is started as the Library is made, before
// the process's descriptors can run out. When the Library's thread cannot
// enter its namespace, every call fails with the reason; when a helper
// cannot be started (no descriptor left, say), the call that asked for it
// fails with the reason and the next call tries again.
//
// Safe across threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/nft/applier.h"
#include "internal/nft/channel.h"
#include "internal/nft/exec.h"

namespace korvantile::nft {

// How long the destructor waits for a killed helper to end. A helper the
// kernel holds in a call for longer (a lock held elsewhere) is left to end
// by itself; the process's reaper takes it.
inline constexpr std::chrono::seconds kReapWait{1};

class Library : public Applier, public Querier {
 public:
  // Run on the Library's thread before it starts the first helper (a test
  // enters its namespace there); a failure fails every call with it.
  using Prepare = std::function<errors::Status()>;

  explicit Library(std::chrono::nanoseconds limit = kRunLimit, Prepare prepare = {});
  ~Library() override;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  errors::Status Apply(std::string_view script) override;
  errors::Result<std::string> Query(std::span<const std::string> args) override;

  std::chrono::nanoseconds limit() const { return limit_; }
  // The running helper's process id; 0 while none runs.
  pid_t HelperPid() const;

 private:
  struct Helper {
    pid_t pid = 0;
    int fd = -1;  // this end of its channel
  };

  errors::Result<Frame> Call(FrameKind kind, std::string_view body);
  void Keep(std::stop_token stop, const Prepare& prepare);
  errors::Result<Helper> Start() const;
  // Kills helper_ and asks for another; mu_ held.
  void Retire();
  void Reap(std::vector<Helper>& ended, std::chrono::steady_clock::time_point deadline);
  void Wake() const;

  const std::chrono::nanoseconds limit_;
  int exe_ = -1;   // the program's own binary, for each helper
  int wake_ = -1;  // an eventfd: wakes the Library's thread
  mutable std::mutex mu_;
  std::condition_variable changed_;      // a helper started or failed to, a call ended
  Helper helper_;                        // guarded by mu_: the one calls go to
  bool busy_ = false;                    // guarded by mu_: a call holds helper_
  bool wanted_ = true;                   // guarded by mu_: a helper is to be started
  bool starting_ = false;                // guarded by mu_: the thread starts one now
  std::optional<errors::Error> failed_;  // guarded by mu_: why the last start failed
  std::optional<errors::Error> broken_;  // guarded by mu_: why no helper can ever start
  std::vector<Helper> ended_;            // guarded by mu_: killed, not yet reaped
  std::jthread thread_;                  // last: started once the rest is made
};

}  // namespace korvantile::nft
