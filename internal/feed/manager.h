// Manager keeps the published lists in nftables sets of the agent's table
// and drops, counting per list, what they hold: Sync brings the kernel to a
// given set of loaded lists at the cost of what changed (declaring new
// lists, adding and removing elements in chunks of 5000, rewriting the
// feeds chain, dropping lists no longer given); Stats reads and resets each
// list's counter into running totals.
//
// Before a list is applied its entries are filtered: each through the carve
// function when one is set (exempt addresses taken out), else dropped when
// the drop test holds; then entries that another entry of the list covers
// are left out, since an interval set refuses nested ranges. The carve
// comes with a key naming what it depends on (the exemptions): a list held
// with the same digest, filtered under the same key, is left alone, not
// even filtered; a new key (a new exemption) filters every list again, and
// an unchanged result runs no nft. A carve without a key, or a drop test,
// filters at every Sync. When applying a
// list's elements fails part-way, its sets are emptied and its entries
// forgotten (or, if even that fails, marked to be emptied first), so what
// the manager holds never differs from the kernel.
//
// Threads: Sync, Stats and Rebuild take the manager's lock (mu_); set the
// carve function only between Syncs. The Applier must outlive the manager.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/error.h"
#include "internal/feed/list.h"
#include "internal/log/log.h"
#include "internal/nft/applier.h"

namespace korvantile::feed {

// The elements one nft run adds or removes: each run pays nft's start
// (reading the table, about 0.1 s) once, so large chunks keep that small
// beside nft's own cost per element; one such run takes nft about 25 MB.
inline constexpr std::size_t kChunk = 50'000;
// The most nft runs one Sync keeps going at once (SetParallelRuns): nft
// parses a script on one core, and the kernel takes each run's
// transaction whole, one after another, whatever the order.
inline constexpr int kMaxParallelRuns = 4;

struct Stat {
  std::string name;
  int64_t entries = 0;  // applied, after filtering
  int64_t dropped = 0;  // entries the filter changed or left out
  int64_t packets = 0;
  int64_t bytes = 0;
  std::string applied;  // RFC 3339 time of the last successful apply
  std::string hash;
};

using CarveFn = std::function<std::vector<netaddr::Prefix>(const netaddr::Prefix&)>;
using DropTest = std::function<bool(const netaddr::Prefix&)>;
// A rebuild of the agent's table in one transaction, given the script that
// puts the lists back in it (Manager::Rebuild).
using RebuildFn = std::function<errors::Status(const std::string& lists)>;

class Manager {
 public:
  Manager(nft::Applier* applier, log::Logger logger) : applier_(applier), log_(std::move(logger)) {}

  // How many nft runs of one list's elements may go at once (1 to
  // kMaxParallelRuns; 1 by default, in order). The Applier must then be
  // safe across threads.
  void SetParallelRuns(int runs) { parallel_ = std::clamp(runs, 1, kMaxParallelRuns); }

  // key: a text that changes whenever the carve's results may (empty:
  // unknown, so every Sync filters again).
  void SetCarve(CarveFn carve, std::string key = {}) {
    carve_ = std::move(carve);
    carve_key_ = std::move(key);
  }

  // Returns the first error met; a failing list never stops the others.
  errors::Status Sync(const std::vector<Feed>& feeds, const DropTest& drop,
                      std::chrono::system_clock::time_point now);
  // Every held list's Stat, by name. With a Querier, each list's counter is
  // read and reset first; a failed read changes nothing.
  std::vector<Stat> Stats(nft::Querier* querier);
  // The list last applied under the name, as it was given to Sync; none
  // when no list of that name is held.
  std::optional<Feed> Applied(std::string_view name);
  // For a rebuild that deletes the table and the lists' sets with it: calls
  // `rebuild` once with the script that puts every held list back (its
  // sets and counter declared, the feeds chain's rules, and its elements,
  // at most `budget` of them in all, list by list in set order) and returns
  // its result, holding the lock so that no Sync changes the kernel
  // meanwhile. When it held, a list whose elements did not all fit is held
  // with those that did and no digest, so the next Sync adds the rest.
  // Nothing, without calling, while a Sync is under way.
  std::optional<errors::Status> Rebuild(std::size_t budget, const RebuildFn& rebuild);

 private:
  struct Held {
    Feed feed;                             // as last applied
    std::vector<netaddr::Prefix> entries;  // what its sets hold now
    Stat stat;
    bool unsure = false;     // the sets may hold more than `entries`
    std::string filter_key;  // the filter `entries` came from ("": unknown)
  };

  // The key of the filter a Sync applies: the carve's, "plain" with
  // neither carve nor drop test, "" (unknown) with a drop test.
  std::string FilterKey(const DropTest& drop) const;

  // The entries to apply and how many the filter changed.
  std::pair<std::vector<netaddr::Prefix>, int64_t> Filter(const Feed& feed,
                                                          const DropTest& drop) const;
  // Applies the prefixes in chunks, up to parallel_ runs at once; the
  // first failure ends the call (chunks applied stay applied).
  errors::Status Elements(const std::string& set, std::string_view verb,
                          const std::vector<netaddr::Prefix>& prefixes);
  // Empties the list's four sets; on success nothing is held in them.
  bool Empty(Held& held);

  nft::Applier* applier_;
  log::Logger log_;
  std::map<std::string, Held> held_;  // by set identifier; guarded by mu_
  CarveFn carve_;
  std::string carve_key_;
  int parallel_ = 1;
  std::mutex mu_;
};

}  // namespace korvantile::feed
