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
// are left out, since an interval set refuses nested ranges. Every Sync
// filters again, so a new exemption is carved out even of a list whose
// digest did not change; an unchanged result runs no nft. When applying a
// list's elements fails part-way, its sets are emptied and its entries
// forgotten (or, if even that fails, marked to be emptied first), so what
// the manager holds never differs from the kernel.
//
// Threads: Sync and Stats take the manager's lock (mu_); set the carve
// function only between Syncs. The Applier must outlive the manager.
#pragma once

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

// The elements one nft run adds or removes.
inline constexpr std::size_t kChunk = 5000;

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

class Manager {
 public:
  Manager(nft::Applier* applier, log::Logger logger) : applier_(applier), log_(std::move(logger)) {}

  void SetCarve(CarveFn carve) { carve_ = std::move(carve); }

  // Returns the first error met; a failing list never stops the others.
  errors::Status Sync(const std::vector<Feed>& feeds, const DropTest& drop,
                      std::chrono::system_clock::time_point now);
  // Every held list's Stat, by name. With a Querier, each list's counter is
  // read and reset first; a failed read changes nothing.
  std::vector<Stat> Stats(nft::Querier* querier);
  // The list last applied under the name, as it was given to Sync; none
  // when no list of that name is held.
  std::optional<Feed> Applied(std::string_view name);

 private:
  struct Held {
    Feed feed;                             // as last applied
    std::vector<netaddr::Prefix> entries;  // what its sets hold now
    Stat stat;
    bool unsure = false;  // the sets may hold more than `entries`
  };

  // The entries to apply and how many the filter changed.
  std::pair<std::vector<netaddr::Prefix>, int64_t> Filter(const Feed& feed,
                                                          const DropTest& drop) const;
  errors::Status Elements(const std::string& set, std::string_view verb,
                          const std::vector<netaddr::Prefix>& prefixes);
  // Empties the list's four sets; on success nothing is held in them.
  bool Empty(Held& held);

  nft::Applier* applier_;
  log::Logger log_;
  std::map<std::string, Held> held_;  // by set identifier; guarded by mu_
  CarveFn carve_;
  std::mutex mu_;
};

}  // namespace korvantile::feed
