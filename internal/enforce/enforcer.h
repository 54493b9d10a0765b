// Enforcer is the one place where a decided sanction becomes both a stored
// row and a kernel element. Apply, Update and Lift write the store (inside
// whatever batch the view has open) and stage the matching element changes;
// nothing reaches nftables until Flush, which applies every staged removal
// and addition in one batch. When nftables refuses the batch, the removals
// are tried alone and the additions taken apart (bisection) to find the
// elements the kernel will not take; everything else is applied, and the
// refused elements wait in a retry queue that the next flushes try again,
// each element at most nine times in all.
//
// Staging is by key (prefix text and ports), so repeated changes to one
// element within a pass fold into one. A removal takes the key out of the
// retry queue and cancels a staged addition of the same key; it is staged
// itself unless that addition was the key's first (Apply's, never flushed),
// since any other addition (Update, Reassert, Restage, a retry) may stand
// for an element the kernel already holds.
//
// Threads: one user, the agent's main loop; no locks. The store view and
// the table are not owned and must outlive the enforcer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/errors/error.h"
#include "internal/nft/element.h"
#include "internal/nft/table.h"
#include "internal/store/sanction.h"
#include "internal/store/store.h"

namespace korvantile::enforce {

// A moment in wall time, to the nanosecond.
using Moment = std::chrono::sys_time<std::chrono::nanoseconds>;

// The most elements the retry queue holds; beyond it the oldest are given up.
inline constexpr std::size_t kMaxRetry = 100'000;
// A refused element is tried again in this many flushes after its first
// refusal; the flush after those gives it up.
inline constexpr uint32_t kMaxRetryFlushes = 8;

// The keys of lost elements a Losses kind keeps for the log.
inline constexpr std::size_t kLossSample = 10;

// What flushes could not do, for the caller's log: elements the kernel
// refused for the first time (kept for another try), elements given up
// (nine refusals, or pushed out of the full retry queue), and removals the
// kernel refused (it keeps those elements until their time-out). Each kind
// counts every element and keeps the first kLossSample keys.
struct Losses {
  struct Kind {
    int64_t count = 0;
    std::vector<std::string> keys;
    void Note(const std::string& key);
  };
  Kind refused, abandoned, unremoved;
  bool Empty() const { return refused.count + abandoned.count + unremoved.count == 0; }
};

// The key of an element: "198.51.100.7/32,22,80".
std::string Key(const nft::Element& element);
// The element of a sanction at a moment: its value, its ports, and its end
// minus the moment as time to live.
nft::Element ElementOf(const store::Sanction& sanction, Moment at);

class Enforcer {
 public:
  Enforcer(store::Store* store, nft::Table* table) : store_(store), table_(table) {}

  // Stores the sanction as enforced and stages its element; returns the new
  // id. Fault: "enforce: sanction on <value> already expired" when it does
  // not end after now (nothing stored), or the store's.
  errors::Result<int64_t> Apply(store::Sanction sanction, Moment now);
  // Changes the stored row of updated.id to its end, ports and origin, then
  // stages the removal of the old element and the addition of the new one.
  errors::Status Update(const store::Sanction& old, const store::Sanction& updated, Moment now);
  // Ends the row at `at`, then stages the removal of its element and the
  // addition of the element of a survivor: another active enforced sanction
  // of the same value and ports, the one that ends last.
  errors::Status Lift(const store::Sanction& sanction, Moment at, std::string_view lifted_by,
                      std::string_view reason);
  // Stages the addition of the sanction's element when it ends after now.
  void Reassert(const store::Sanction& sanction, Moment now);
  // Stages the addition whatever the end (an end not after now fails that
  // element's script, which bisection isolates).
  void Restage(const store::Sanction& sanction, Moment now);
  // Puts elements the kernel refused elsewhere into the retry queue.
  void Refused(const std::vector<nft::Element>& elements);
  // Drops the staged removals and additions of the value, whatever their
  // ports (the batch that stored them was rolled back, so the kernel keeps
  // what it holds); the retry queue keeps its elements.
  void Unstage(const netaddr::Prefix& value);

  // Applies everything staged (see above). Returns the first refusal met
  // while taking the additions apart; success when every piece went in.
  errors::Status Flush();
  // Rebuilds the table; the staging stays.
  errors::Status Restart() { return table_->Ensure(); }

  std::size_t Pending() const { return remove_.size() + add_.size(); }
  std::size_t Unenforced() const { return retry_.size(); }
  int64_t Retried() const { return retried_; }
  int64_t Abandoned() const { return abandoned_; }
  // The text of the last refused batch's error; the caller clears it.
  const std::string& LastRefusal() const { return last_refusal_; }
  void ClearLastRefusal() { last_refusal_.clear(); }
  int64_t Bisections() const { return bisections_; }
  int64_t RemovesDropped() const { return removes_dropped_; }
  // What was lost since the last call (see Losses); the caller logs it.
  Losses TakeLosses() { return std::exchange(losses_, {}); }

 private:
  // Elements by key in the order their keys were first staged.
  class Staged {
   public:
    // Stores the element under its key; a new key goes last, a known one
    // keeps its place. fresh: the element is new to the kernel (Apply's);
    // a known key stays fresh only while every element put under it is.
    void Put(const std::string& key, nft::Element element, bool fresh = false);
    // Whether the key was there; *fresh tells whether its element was new.
    bool Erase(const std::string& key, bool* fresh = nullptr);
    // Drops every element of that prefix.
    void EraseValue(const netaddr::Prefix& value);
    bool Contains(const std::string& key) const { return index_.contains(key); }
    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    // Takes every element out, in order.
    std::vector<std::pair<std::string, nft::Element>> TakeAll();
    // Drops the oldest entries beyond `limit`, handing each key to `gone`.
    void TrimTo(std::size_t limit, const std::function<void(const std::string&)>& gone);

   private:
    struct Item {
      std::string key;
      nft::Element element;
      bool fresh = false;
    };
    std::list<Item> order_;
    std::unordered_map<std::string, std::list<Item>::iterator> index_;
  };

  void StageAdd(nft::Element element, bool fresh = false);
  void StageRemove(nft::Element element);
  // first_try: the elements come from a flush's own refusal, so those the
  // queue never held are noted as newly refused.
  void KeepForRetry(const std::vector<nft::Element>& elements, bool first_try);
  void Abandon(const std::string& key);
  void PruneAttempts();
  errors::Result<std::optional<store::Sanction>> SurvivorOf(const store::Sanction& lifted,
                                                            Moment at);
  // Takes additions apart; returns the first refusal and fills `aside`.
  std::optional<errors::Error> Bisect(const std::vector<nft::Element>& additions,
                                      std::vector<nft::Element>& aside);

  store::Store* store_;
  nft::Table* table_;
  Staged remove_;
  Staged add_;
  Staged retry_;
  std::unordered_map<std::string, uint32_t> attempts_;
  int64_t retried_ = 0;
  int64_t abandoned_ = 0;
  std::string last_refusal_;
  int64_t bisections_ = 0;
  int64_t removes_dropped_ = 0;
  Losses losses_;
};

}  // namespace korvantile::enforce
