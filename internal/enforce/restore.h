// The start-up restore puts every active enforced ban of the store back
// into the kernel after the agent rebuilt its table empty, in the
// background: a reader task pages through the store, an applier task adds
// each page's elements in one nft run, and the agent's main loop collects
// the results with Step, which never waits.
//
// The reader and the applier are joined by a queue of 2 pages; the applier
// hands restored pages (32 at most waiting) and refused element lists (4 at
// most) to Step. A ban that the skip test names, or that ends at or before
// the start moment, is left out. Each page is placed as the live path
// places bans (Table::Replace): a range nested in another goes to the set
// of its length, and two bans of one value and ports become one element
// with the longer time to live. A refused page's elements go to the
// refused callback (the enforcer's retry queue) and its sanctions are not
// handed over as restored, but only once the applier has tried it again
// kPageTries times with a back-off (kPageRetryFirst, doubling), on its own
// task: a table that was gone a moment (and that the watch mends) takes
// the page then, and the main loop never takes a restore's page apart.
//
// A refill restores only the bans whose elements belong in the sets it
// names (a set the kernel lost): the others are left out, neither added
// nor handed over.
//
// Each element's time to live is counted from when its page is applied,
// not from the restore's start, so that a page applied late never outlives
// its ban.
//
// Threads: StartRestore starts the two tasks; Step, Failures and Profile
// may be called from the owner's task (Profile from any). Stop asks both
// tasks to end without waiting (a wait between tries ends at once, an nft
// run under way is let finish) and Ended says when they have; destroying
// the Restorer stops both tasks, even while they wait on a full queue, and
// joins them. The store view must outlive the Restorer; the skip test is
// called on the applier task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/enforce/enforcer.h"
#include "internal/errors/error.h"
#include "internal/nft/table.h"
#include "internal/queue/queue.h"
#include "internal/store/sanction.h"
#include "internal/store/store.h"

namespace korvantile::enforce {

using SkipTest = std::function<bool(const netaddr::Prefix&)>;
using RestoredFn = std::function<void(const store::Sanction&)>;
// Refused elements, with the moment their times to live count from.
using RefusedFn = std::function<void(const std::vector<nft::Element>&, Moment)>;

// The tries of a refused page, and the wait before the second.
inline constexpr int kPageTries = 4;
inline constexpr std::chrono::milliseconds kPageRetryFirst{1000};

// Gathers elements one per key (Key: the value and its ports), each with
// the longest time to live given for its key: two bans of one value and
// ports give one element, which lives as long as the longer of them.
class ElementsByKey {
 public:
  void Add(nft::Element e);
  std::vector<nft::Element> Take();

 private:
  std::unordered_map<std::string, std::size_t> at_;  // key -> place in elements_
  std::vector<nft::Element> elements_;
};

class Restorer {
 public:
  struct StepResult {
    int count = 0;  // sanctions handed over by this call
    bool finished = false;
    std::optional<errors::Error> error;  // the reader's, with finished
  };
  struct Times {
    std::chrono::nanoseconds read{0}, nft{0}, wait{0};
  };

  ~Restorer();
  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  // Hands over whatever is ready (either callback may be empty).
  StepResult Step(const RestoredFn& restored, const RefusedFn& refused);
  // Time spent reading pages, in nft runs, and waiting for the main loop.
  Times Profile() const;
  // Refused elements handed over so far.
  uint32_t Failures() const { return failures_; }
  // Asks both tasks to end, without waiting for them.
  void Stop();
  // Whether both tasks have ended (the destructor joins at once then).
  bool Ended() const { return ended_.load(std::memory_order_acquire) == 2; }
  // The moment the times to live of the restore's elements count from.
  Moment start() const { return start_; }

 private:
  friend std::unique_ptr<Restorer> StartRestore(store::Store& store, nft::Table table, Moment start,
                                                int page_size, SkipTest skip,
                                                std::set<std::string> sets);
  Restorer(store::Store& store, nft::Table table, Moment start, int page_size, SkipTest skip,
           std::set<std::string> sets);
  // Whether the sanction's element belongs in one of sets_ (all: empty).
  bool Wanted(const nft::Element& e) const;
  // Applies a page's elements, trying again with a back-off; the last
  // refusal when every try failed.
  errors::Status ApplyWithRetries(const std::vector<nft::Element>& elements, std::stop_token stop);
  void Read(std::stop_token stop);
  void ApplyPages(std::stop_token stop);
  // One pass over both queues; returns the sanctions handed over.
  int Drain(const RestoredFn& restored, const RefusedFn& refused);

  store::Store& store_;
  nft::Table table_;  // used by the applier task alone
  const Moment start_;
  const int page_size_;
  const SkipTest skip_;
  const std::set<std::string> sets_;

  queue::Queue<std::vector<store::Sanction>> pages_{2};
  queue::Queue<std::vector<store::Sanction>> restored_{32};
  struct Refusal {
    std::vector<nft::Element> elements;
    Moment at;
  };
  queue::Queue<Refusal> refused_{4};
  std::atomic<bool> done_{false};     // the applier ended; everything is queued
  std::atomic<int> ended_{0};         // the tasks that have returned
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  // The applier's wait between tries, which a stop ends.
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::optional<errors::Error> err_;  // written by the reader before pages_ closes
  uint32_t failures_ = 0;             // Step's alone
  std::atomic<int64_t> read_ns_{0}, nft_ns_{0}, wait_ns_{0};

  // Last, so that both tasks end before anything they use goes away.
  std::jthread reader_;
  std::jthread applier_;
};

// Starts the restore of every active enforced ban as of `start`, `page_size`
// bans per page, on `table` (a copy of the agent's table, so that both know
// the overflow sets either makes); with `sets`, a refill of those sets
// alone.
std::unique_ptr<Restorer> StartRestore(store::Store& store, nft::Table table, Moment start,
                                       int page_size, SkipTest skip,
                                       std::set<std::string> sets = {});

}  // namespace korvantile::enforce
