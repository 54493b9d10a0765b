// Library runs nft in this process through libnftables, the library behind
// the nft program, so that no batch starts a process: Apply takes the same
// script text as "nft -f -" and applies it as one transaction (a refused
// script changes nothing); Query takes the same arguments as the program
// ("-j", "-a", "-s" or "-t" first, then the command's words, joined by
// blanks as nft joins them) and returns what nft would print.
//
// Output is the library's own, in English whatever the locale (nftables
// translates nothing), so the diagnosis of a refused script reads the same
// phrases as from the program. The script is handed over as a file (a
// memory file of the thread's own, read by its name under /proc/self/fd;
// where that name cannot be opened the engine is not made), and the name
// of that file in nft's error positions is written back as "/dev/stdin",
// so a refusal reads exactly as "nft -f -" prints it: "nft: refused:
// <nft's text, trimmed>".
//
// The time limit. Every call runs on a thread of the Library's own, one at a
// time (the library's context is not safe across threads), and its caller
// waits for it at most the limit, counted from the call, queueing behind
// another caller's call included. A call that has not ended by then cannot
// be ended from outside (libnftables has no way to cancel), so the caller
// is given "nft did not answer within <limit> — gave up waiting" (kTimeout,
// IsTimeout: the script may still be applied, or not) while the call goes
// on; until it ends, every new call is refused at once with "nft is still
// busy with a call that did not answer within <limit> — not run" (kTimeout
// too: nothing was run). A call given up on before the thread took it is
// withdrawn: it never runs.
//
// The thread's engine is made on that thread when the Library is made
// (libnftables works in the network namespace of the thread that opens its
// socket; a test's engine joins its namespace first). When no engine can be
// made, every call fails with the reason.
//
// Safe across threads. The destructor waits for a call under way to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "internal/nft/applier.h"
#include "internal/nft/exec.h"

namespace korvantile::nft {

class Library : public Applier, public Querier {
 public:
  // What runs the calls on the Library's thread: made there and used only
  // there, one call at a time.
  class Engine : public Applier, public Querier {};
  using MakeEngine = std::function<errors::Result<std::unique_ptr<Engine>>()>;

  // make: the engine; libnftables in the thread's network namespace when
  // empty.
  explicit Library(std::chrono::nanoseconds limit = kRunLimit, MakeEngine make = {});
  ~Library() override;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  errors::Status Apply(std::string_view script) override;
  errors::Result<std::string> Query(std::span<const std::string> args) override;

  std::chrono::nanoseconds limit() const { return limit_; }

 private:
  struct Call;
  errors::Result<std::string> Run(std::shared_ptr<Call> call);
  void Work(std::stop_token stop, MakeEngine make);

  const std::chrono::nanoseconds limit_;
  std::mutex mu_;
  std::condition_variable_any changed_;  // a call placed, taken or ended
  std::shared_ptr<Call> next_;           // guarded by mu_: placed, not yet taken
  bool stuck_ = false;                   // guarded by mu_: a call given up on still runs
  std::jthread thread_;                  // last: started once the rest is made
};

// The libnftables engine: a context of its own, in the calling thread's
// network namespace.
errors::Result<std::unique_ptr<Library::Engine>> MakeLibraryEngine();

}  // namespace korvantile::nft
