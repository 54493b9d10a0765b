// Feeds applies the published block lists a controller hands the machine:
// the list files in the "lists" folder of the received bundle directory,
// kept in nftables sets of the agent's table by a list manager, with every
// address that must never be blocked carved out of them first.
//
// Load (one run of the lists) takes what the carve needs of the moment on
// the calling task: the decider, by shared ownership, so that a
// configuration swap that replaces it leaves a sync under way its own; the
// exemptions in force (the decider's ExemptPrefixes: the machine's own
// addresses, then the address and range exemptions); the controller's URL.
// It then returns at once. The list task does the slow part, one run at a
// time in the order asked (so two runs never overlap): it reads and checks
// the list files, finds the controller's addresses (a name is resolved
// there, within kControllerLookupLimit, so neither start-up nor the main
// loop ever waits on DNS), and has the manager apply the lists through the
// carve.
//
// A list file that is refused is logged with its file name and fault; the
// list last applied from that file stays in force until a good one
// arrives, so a damaged file never lifts what its list blocked. A list
// whose file is gone from the bundle is dropped.
//
// A rebuild of the table (the kernel repair's, of a stale layout) puts the
// lists back in its own transaction (Rebuild), as far as a bounded size
// allows; the next run adds what did not fit.
//
// Threads: Load, Wait and Rebuild from any one task; the list task is the
// only one that touches the manager while the Feeds lives, but for Stats
// and Rebuild, which take the manager's lock. Destroying a Feeds stops
// its task (a run under way ends first; runs not begun are dropped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.h"
#include "internal/enforce/enforcer.h"
#include "internal/enforce/kernel_repair.h"
#include "internal/feed/manager.h"
#include "internal/log/log.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/nft/applier.h"
#include "internal/sanction/decider.h"

namespace korvantile::agent {

// How long finding the controller's addresses by name may take; a lookup
// that takes longer carves nothing out for the controller.
inline constexpr std::chrono::milliseconds kControllerLookupLimit{3000};
// The list elements a rebuild of the table puts back in its transaction:
// with its enforce::kRebuildPage bans, at most enforce::kPieceMax elements,
// the most a flush gives nft in one transaction.
inline constexpr std::size_t kRebuildListElements = enforce::kPieceMax - enforce::kRebuildPage;

// Finds the addresses of a host name; nothing when it does not resolve in
// time or stop is requested.
using HostLookup =
    std::function<std::vector<netaddr::Addr>(const std::string& host, std::stop_token stop)>;

// The controller's addresses as single-address prefixes (/32, /128; an
// IPv4-mapped address as IPv4), from the host of its URL: an address
// literal as it is, a name through lookup. An empty URL, one that does not
// parse or has no host gives none.
std::vector<netaddr::Prefix> ControllerPrefixes(std::string_view controller_url,
                                                const HostLookup& lookup, std::stop_token stop);

// The carve of one run: an entry whose first address is exempt by country
// or AS (the decider's OriginExempt at now) is dropped whole; any other
// comes back minus the exempt prefixes, unchanged when none overlaps it.
// The carve only reads the decider's origin exemptions and origin lookup,
// which do not change once it is built, so it may run on another task.
feed::CarveFn FeedCarve(std::shared_ptr<const sanction::Decider> decider, int64_t now_ns,
                        std::vector<netaddr::Prefix> exempt);
// The key of that carve for the list manager: the exempt prefixes, merged,
// so that an unchanged list under unchanged exemptions is not carved
// again. With exemptions by country or AS the carve also depends on the
// origin database, which the key cannot see: "", carve at every run.
std::string FeedCarveKey(bool origin_exemptions, std::vector<netaddr::Prefix> exempt);

class Feeds {
 public:
  // applier must outlive the Feeds. lookup empty: the system's resolver
  // within kControllerLookupLimit.
  Feeds(nft::Applier* applier, log::Logger logger, std::string received_dir,
        HostLookup lookup = {});
  ~Feeds();
  Feeds(const Feeds&) = delete;
  Feeds& operator=(const Feeds&) = delete;

  // Starts one run of the lists with the configuration's controller, the
  // decider and now (Unix nanoseconds); never waits for it.
  void Load(const config::Config& cfg, std::shared_ptr<const sanction::Decider> decider,
            int64_t now_ns);
  // Waits until every run started so far has ended.
  void Wait();
  // Calls `rebuild` with the script that puts every list held back into a
  // rebuilt table, at most kRebuildListElements elements of them, and
  // returns its result; when it held, a Load then adds what did not fit.
  // Nothing, without calling, while a run applies the lists.
  std::optional<errors::Status> Rebuild(const feed::RebuildFn& rebuild) {
    return manager_.Rebuild(kRebuildListElements, rebuild);
  }
  // Every list held, with its counters read and reset through querier
  // first (null: not read). The manager guards this with its own lock, so
  // it may be called beside a run.
  std::vector<feed::Stat> Stats(nft::Querier* querier) { return manager_.Stats(querier); }

 private:
  // What one run needs, fixed when Load was called.
  struct Run {
    std::string controller;
    std::shared_ptr<const sanction::Decider> decider;
    std::vector<netaddr::Prefix> exempt;
    bool origin_exemptions = false;  // the configuration exempts countries or ASes
    int64_t now_ns = 0;
  };

  void Work(std::stop_token stop);
  void Apply(Run run, std::stop_token stop);
  // Puts back, for each list applied last time whose file is still there
  // but was refused now, the list as it was last applied.
  void KeepRefused(std::vector<feed::Feed>& feeds);

  log::Logger log_;
  std::string received_dir_;
  HostLookup lookup_;
  feed::Manager manager_;                // on the list task only, but for Stats
  std::set<std::string> applied_names_;  // lists given to the last Sync; list task only

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<Run> runs_;  // guarded by mu_
  bool busy_ = false;     // guarded by mu_: a run is under way
  std::jthread task_;     // last: started when everything above is ready
};

}  // namespace korvantile::agent
