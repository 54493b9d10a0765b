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
// every range the agent asked for. Within one script, a range that nests
// with an earlier range of the same additions goes to the overflow set of
// its length from the start, so a batch of nested ranges (the start-up
// restore's pages) is placed as the live path places them one by one.
// Removals of a range also reach the overflow set of its length once a
// table has made one.
//
// An addition marked `replace` is removed first in the same script, so its
// time-out replaces the one the kernel holds. The interval sets of ranges
// limited to ports do not take an element back in the script that deletes
// it: such a re-addition goes in a second script right after, and a range
// there that overlaps one in force ("File exists") moves to an overflow set
// of address and port.
//
// Without "destroy" (nft before 1.0.8) a removal of an element the kernel
// lacks fails the whole script: in a set of single keys each removal is
// written after an addition of the same element in the same transaction,
// so it always finds it and the script does what it says. In an interval
// set a missing element is dropped from the script as above, one dropping
// pass at a time (DropPasses counts them, for the caller's log).
//
// A refusal that names the table or a set rather than an element (nft:
// "No such file or directory" at the table's or the set's name) means they
// are gone: nothing is dropped, and the error says so (IsGone); taking the
// script apart cannot help until the table is mended.
//
// Blocked reads and resets the drop counter and keeps running totals.
//
// Threads: one user at a time (the agent's main loop, or the start-up
// restore's applier task for the restore's own table). A copy of a table
// shares with it what overflow sets exist (behind a lock of its own), so
// that a lift on the main loop reaches an overflow set the restore's copy
// made. The Applier is not owned and must outlive the table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/nft/applier.h"
#include "internal/nft/caps.h"
#include "internal/nft/element.h"
#include "internal/nft/script.h"

namespace korvantile::nft {

// Whether a refusal says the table, or a set the script writes to, is gone.
inline bool IsGone(const errors::Error& err) { return err.Is(errors::Code::kNotFound); }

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
  // Ensure with the additions in the same script, and after them `also`
  // (what else the agent keeps in the table: the published lists' sets,
  // rules and elements): the kernel holds either the old table or the new
  // one with those elements, never the new one empty. A refusal is
  // returned unchanged, and nothing changed.
  errors::Status EnsureWith(const std::vector<Element>& additions, std::string_view also = {});
  // Mends the table in place (MendScript, with the overflow sets the table
  // made): what the kernel still holds stays, what was lost of the table's
  // shape is back. A refusal (a stale layout under the table's name) is
  // returned unchanged.
  errors::Status Mend();
  // The overflow sets made since the table was rebuilt.
  OverflowSets Overflow() const;
  // Adds the elements in one script; a refusal is returned unchanged.
  errors::Status Add(const std::vector<Element>& elements);
  // Removes and adds in one script, with the diagnosis above.
  errors::Status Replace(const std::vector<Element>& removals,
                         const std::vector<Element>& additions);
  // Reads and resets the drop counter and returns the running totals. With
  // an applier that is no Querier, or while reads pause, returns the totals
  // without reading. A read that took over a second still counts, but fails
  // naming its time and the pause before the next read (a minute, doubling
  // with each slow read up to an hour, ended by a fast one); Totals() holds
  // the totals. A failed run gives zeros, not present, and no error.
  errors::Result<nft::Blocked> Blocked();
  const nft::Blocked& Totals() const { return blocked_; }
  // The dropping passes made since the table was made, by it and its copies.
  int64_t DropPasses() const { return overflow_made_->drop_passes.load(); }

 private:
  errors::Result<std::string> Build(std::span<const Entry> removals,
                                    std::span<const Entry> additions, OverflowSets* new_sets) const;
  // The additions that let every removal from a set of single keys find
  // its element (see above); none where nft has "destroy".
  errors::Result<std::string> Found(std::span<const Entry> removals) const;
  errors::Status Run(std::span<const Entry> removals, std::span<const Entry> additions);
  // Adds the counts of one read's output to the totals.
  errors::Result<nft::Blocked> Tally(const std::string& out);
  // One script with the diagnosis above.
  errors::Status Transact(std::vector<Entry> rem, std::vector<Entry> add);
  // The removals, then the removals the replacing additions ask for; each
  // also from the overflow set of its length once the table made one.
  std::vector<Entry> RemovalEntries(const std::vector<Element>& removals,
                                    const std::vector<Element>& additions) const;
  void AddRemoval(std::vector<Entry>& entries, const Element& e) const;

  // The overflow sets made (with their rules) since the table was rebuilt,
  // numbered by rebuild: a script built before a rebuild that applied after
  // it (on a copy's thread) does not note sets the rebuild deleted.
  class OverflowMade {
   public:
    bool Contains(const std::string& name) const;
    bool Empty() const;
    // Notes the sets of a script built while `generation` was current.
    void Insert(const OverflowSets& sets, uint64_t generation);
    void Insert(const std::string& name);
    void Clear();
    uint64_t Generation() const;
    std::set<std::string> Names() const;

    std::atomic<int64_t> drop_passes{0};

   private:
    mutable std::mutex mu_;
    std::set<std::string> names_;  // guarded by mu_
    uint64_t generation_ = 0;      // guarded by mu_
  };

  Applier* applier_;
  Caps caps_;
  nft::Blocked blocked_;
  // After a slow read of the drop counter: how long reads pause, and the
  // monotonic time before which none is made; 0 while reads are fast.
  int64_t pause_ = 0;
  int64_t next_read_ = 0;
  const clock::Clock* clock_ = nullptr;
  std::shared_ptr<OverflowMade> overflow_made_ = std::make_shared<OverflowMade>();  // shared by copies
};

}  // namespace korvantile::nft
