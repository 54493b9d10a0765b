// Table is the agent's nftables table "inet korvantile": rebuilt whole by
// Ensure, then changed only by adding and removing ban elements that carry
// their own time-outs, so the kernel expires every ban by itself even while
// the agent is not running.
//
// Replace applies removals and additions as one script; when nftables
// refuses it, the elements its diagnosis points at are dropped (removals
// nft cannot find, additions it already holds) and the rest is applied. A
// range that overlaps a range in force (nft: "interval overlaps with an
// existing one", "conflicting intervals specified") is not dropped: it
// moves to the overflow set of its prefix length (script.h), which the
// table creates with its drop rule the first time, so the kernel blocks
// every range the agent asked for. Removals of a range also reach the
// overflow set of its length once the table has made one.
//
// Blocked reads and resets the drop counter and keeps running totals.
//
// Threads: one user at a time (the agent's main loop, or the start-up
// restore's applier task for the restore's own table); no locks. The
// Applier is not owned and must outlive the table.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/nft/applier.h"
#include "internal/nft/caps.h"
#include "internal/nft/element.h"
#include "internal/nft/script.h"

namespace korvantile::nft {

// The drop tally: what the table's counter "dropped" has counted.
struct Blocked {
  int64_t packets = 0;
  int64_t bytes = 0;
  bool present = false;  // the counter could be read

  friend bool operator==(const Blocked&, const Blocked&) = default;
};

class Table {
 public:
  // Both abilities set, zero totals, the tally on.
  explicit Table(Applier* applier) : applier_(applier) {}

  void SetCaps(Caps caps) { caps_ = caps; }
  const Caps& caps() const { return caps_; }
  // The clock that times counter reads (tests); the system clock otherwise.
  void SetClock(const clock::Clock* clock) { clock_ = clock; }

  // Applies the table script for "korvantile" with its hook: every set and
  // element of the old table, the published lists' included, is gone after.
  errors::Status Ensure();
  // Adds the elements in one script; a refusal is returned unchanged.
  errors::Status Add(const std::vector<Element>& elements);
  // Removes and adds in one script, with the diagnosis above.
  errors::Status Replace(const std::vector<Element>& removals,
                         const std::vector<Element>& additions);
  // Reads and resets the drop counter and returns the running totals. With
  // an applier that is no Querier, or once the tally is off, returns the
  // totals without reading. A read that took over a second turns the tally
  // off for good and fails (Totals() still holds the totals); a failed run
  // gives zeros, not present, and no error.
  errors::Result<nft::Blocked> Blocked();
  const nft::Blocked& Totals() const { return blocked_; }

 private:
  errors::Result<std::string> Build(std::span<const Entry> removals,
                                    std::span<const Entry> additions, OverflowSets* new_sets) const;
  errors::Status Run(std::span<const Entry> removals, std::span<const Entry> additions);
  std::vector<Entry> RemovalEntries(const std::vector<Element>& removals) const;

  Applier* applier_;
  Caps caps_;
  nft::Blocked blocked_;
  bool tally_off_ = false;
  const clock::Clock* clock_ = nullptr;
  // Overflow sets this table made (with their rules) since it was rebuilt.
  std::set<std::string> overflow_made_;
};

}  // namespace korvantile::nft
