// Enforcer is the one place where a decided sanction becomes both a stored
// row and a kernel element. Apply, Update and Lift write the store (inside
// whatever batch the view has open) and stage the matching element changes;
// nothing reaches nftables until Flush, which applies every staged removal
// and addition, in one batch or, for a backlog larger than a piece (see
// kPieceMax), in pieces of one transaction each. When nftables refuses a
// piece, its removals are tried alone and its additions taken apart
// (bisection) to find the elements the kernel will not take; everything
// else is applied.
//
// What the kernel has not taken waits in a retry queue, additions and
// removals alike, and is tried again with a back-off (1 s, doubling, at
// most kRetryCap) for as long as it matters: an addition until its ban
// ends, a removal until the element's own time-out would have removed it.
// Nothing is given up while it is in force, except what the bounded queue
// cannot hold (counted as abandoned). Each try writes the time left at that
// moment, so a late element ends when its ban does.
//
// An nft that does not answer in time (nft::IsTimeout) says nothing about
// the elements: the piece is queued whole, not taken apart, the rest of
// the staging joins the queue at the next flush (as far as its room goes;
// what does not fit stays staged), and no nft runs at all for kRetryCap
// after, so a hung nft costs the main loop one run's time limit in each
// such period, never one per element or per pass.
//
// A refusal because the table or a set it writes to is gone (nft::IsGone)
// says nothing of the elements either: nothing is taken apart, the piece
// waits in the queue, due at once, the rest stays staged, and the owner is
// told (TakeTableGone) to mend the table and flush again.
//
// A flush costs what it applies: it takes its pieces from the front of the
// staging and leaves the rest where it is, however much waits.
//
// An addition that may meet an element the kernel holds (Update, Reassert,
// Restage, a retry, and Apply where nft has "destroy") replaces it: removal
// and addition in one script, so the kernel's time-out becomes the record's
// (nft::Element::replace).
//
// Staging is by key (prefix text and ports), so repeated changes to one
// element within a pass fold into one. A removal takes the key out of the
// retry queue and cancels a staged addition of the same key; it is staged
// itself unless that addition was the key's first (Apply's, never flushed),
// since any other addition may stand for an element the kernel already
// holds.
//
// A flush ahead (FlushAhead) does not wait for its last piece when that
// piece holds kAheadFrom changes or more: the piece is applied on a thread
// of its own, through a copy of the table, while the caller goes on (a
// flood's main loop reads the next lines instead of waiting for nft), and
// what it came to is taken in by the next Land, Flush, FlushAhead,
// Restart, RetryNow or Refused, as if it had been taken in at once: a
// change staged meanwhile for one of its keys comes after it, and a queued
// change of that key gives way to it. Until then its keys count as
// unsettled.
//
// The record in memory: every change the enforcer writes through the store
// (Apply, Update, Lift) is remembered, by key, until the owner says the
// state file holds it (Stored): the open batch's rows, the write-ahead's,
// and those the view keeps after a failed commit (a full or read-only disk,
// a lock held by another process). The kernel's elements of them are the
// agent's own, never strays (UnsettledKeys holds their keys), and a refill
// puts them back with the file's. Changes the view dropped (Lost) never
// reach the file: they are remembered until their bans end. At most
// kMaxUnstored keys; past it the oldest are forgotten, and no element is
// judged a stray before they would have ended (StraysJudged).
//
// Threads: one user, the agent's main loop; no locks. The store view, the
// table, its applier and the clock are not owned and must outlive the
// enforcer; the applier and the clock are used by the flight's thread too,
// so they must be safe across threads. The destructor waits for a piece
// left applying.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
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
// The first wait before an element the kernel refused (or a batch nft did
// not answer) is tried again; each further refusal doubles it, up to the
// cap, so a repaired nft takes what waited within kRetryCap.
inline constexpr std::chrono::seconds kRetryFirst{1};
inline constexpr std::chrono::seconds kRetryCap{20};

// A flush applies what waits in pieces of one nft transaction each: all of
// it in one piece up to the piece's size, which starts at kPieceMax (about a
// tenth of a second for nft in process, about a third for the program, on
// a quiet machine), halves after a piece that took longer than kSlowPiece
// and doubles again after one quicker than kQuickPiece, never below
// kPieceMin; so a slow kernel or a loaded machine keeps each transaction
// far within nft's time limit (nft::kRunLimit, 20 s).
inline constexpr std::size_t kPieceMax = 20'000;
inline constexpr std::size_t kPieceMin = 500;
inline constexpr std::chrono::milliseconds kSlowPiece{500};
inline constexpr std::chrono::milliseconds kQuickPiece{125};
// How long one flush goes on starting pieces: the first piece always runs;
// once this much has passed, what is left stays staged for the next flush,
// so a backlog of a hundred thousand (the bans a restore's end re-asserts)
// never holds the main loop, and the lines it reads, for more than about
// this (plus one piece) at a time.
inline constexpr std::chrono::milliseconds kFlushBudget{500};
// The fewest changes a flush ahead leaves applying: a smaller piece takes
// nft a few milliseconds at most, and its outcome is known at once.
inline constexpr std::size_t kAheadFrom = 1000;
// A flush with no budget: everything staged, as at the agent's stop.
inline constexpr std::chrono::nanoseconds kWholeFlush = std::chrono::nanoseconds::max();

// The most changes remembered until the state file takes them: about 20 MB
// at most, held only while the file takes no writes.
inline constexpr std::size_t kMaxUnstored = 100'000;

// The keys of elements a Losses kind keeps for the log.
inline constexpr std::size_t kLossSample = 10;

// What flushes could not do, or did late, for the caller's log: additions
// the kernel refused for the first time (queued), additions given up
// (pushed out of the full queue), removals the kernel refused for the first
// time (queued), queued changes the kernel took at last, and queued
// additions whose bans ended before the kernel took them. Each kind counts
// every element and keeps the first kLossSample keys.
struct Losses {
  struct Kind {
    int64_t count = 0;
    std::vector<std::string> keys;
    void Note(const std::string& key);
  };
  Kind refused, abandoned, unremoved, late, lapsed;
  bool Empty() const {
    return refused.count + abandoned.count + unremoved.count + late.count + lapsed.count == 0;
  }
};

// The key of an element: "198.51.100.7/32,22,80".
std::string Key(const nft::Element& element);
// The value a prefix names as the table writes it (masked, an IPv4-mapped
// one as IPv4), hashed: what the values of unsettled changes are compared
// in, a few bytes each where a backlog of a million made texts cost the
// main loop most of a second.
uint64_t WrittenHash(const netaddr::Prefix& prefix);
// The element of a sanction at a moment: its value, its ports, and its end
// minus the moment as time to live.
nft::Element ElementOf(const store::Sanction& sanction, Moment at);

class Enforcer {
 public:
  // clock: wall time for the time left of retried elements, monotonic time
  // for the back-off; the system clock when null.
  Enforcer(store::Store* store, nft::Table* table, const clock::Clock* clock = nullptr)
      : store_(store), table_(table), clock_(clock != nullptr ? clock : &clock::SystemClock()) {}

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
  // Stages the removal of the element of a sanction the record no longer
  // holds in force though nobody lifted it (a step of the wall clock moved
  // now past its end, or before its start), and the addition of a
  // survivor's as Lift does; the store is not written.
  errors::Status Withdraw(const store::Sanction& sanction, Moment at);
  // Stages the sanction's element, with its end minus now as time to live,
  // when it ends after now. replace (the default): whatever element of the
  // same value and ports the kernel holds is replaced, so the kernel's
  // time-out becomes the record's (after a clock step, or to re-assert every
  // ban in force). Without it the element is only added: for a table just
  // rebuilt empty, where there is nothing to replace.
  void Reassert(const store::Sanction& sanction, Moment now, bool replace = true);
  // Stages the addition (replacing) whatever the end (an end not after now
  // fails that element's script, which bisection isolates).
  void Restage(const store::Sanction& sanction, Moment now);
  // Puts elements the kernel refused elsewhere (the start-up restore's) into
  // the retry queue; their times to live count from `at`.
  void Refused(const std::vector<nft::Element>& elements, Moment at);
  // Stages the removal of an element the kernel holds that no ban in force
  // gives (a stray: kept past a lift, or left by a table someone replaced);
  // the store is not written.
  void RemoveStray(const nft::Element& element, Moment at);
  // Makes everything in the retry queue due at once (the table was just
  // mended: what the kernel refused for want of it goes in now).
  void RetryNow();
  // Told of the additions of each piece just before nft runs it, on the
  // caller's thread (the kernel's watch: their news is the agent's own).
  void OnAdding(std::function<void(std::span<const nft::Element>)> adding) {
    adding_ = std::move(adding);
  }

  // Every change written through the store so far is in the state file
  // (a commit succeeded and the view keeps nothing): forgotten, unless some
  // were lost since the last call (Lost), which are then remembered until
  // their bans end.
  void Stored();
  // The view dropped writes that will never reach the state file.
  void Lost() { lost_ = true; }
  // Whether an element no ban of the file gives may be judged a stray now:
  // false while changes the file lacks were forgotten past kMaxUnstored.
  bool StraysJudged(Moment now) const { return now >= strays_off_until_; }
  // Stages again (plain additions) every remembered addition still in
  // force at now: a refill from the file does not have them.
  void ReassertUnstored(Moment now);
  // The values (as the sanctions give them, Prefix::ToString) of every
  // change the state file does not hold yet: a refill from the file leaves
  // them alone, the record in memory being newer.
  std::unordered_set<std::string> UnstoredValues() const;
  // Changes remembered until the state file takes them.
  std::size_t Unstored() const { return unstored_.size(); }

  // Applies what is staged and whatever waits in the queue and is due (see
  // above), piece after piece until the budget is spent; what is left stays
  // staged (Pending) for the next flush. While a timeout's quiet lasts,
  // what is staged joins the queue instead, as far as its room goes.
  // Returns the first refusal met while taking the additions apart, or the
  // timeout of a batch nft did not answer; success when every piece went
  // in, and while a timeout's quiet lasts.
  errors::Status Flush(std::chrono::nanoseconds budget = kFlushBudget) {
    return Flush(budget, false);
  }
  // As Flush, but a last piece of kAheadFrom changes or more is left
  // applying (see above); a refusal or timeout it meets is returned by the
  // call that takes it in.
  errors::Status FlushAhead(std::chrono::nanoseconds budget = kFlushBudget) {
    return Flush(budget, true);
  }
  // Takes in the piece left applying, once it has ended or, with wait, after
  // waiting for it: the first refusal met while taking its additions apart,
  // or its timeout, as Flush returns them; success when none is left.
  errors::Status Land(bool wait);
  // Land(true) for a caller that cannot report: what it comes to is
  // returned by the next Flush.
  void LandNow();
  bool Flying() const { return flight_.has_value(); }
  // Rebuilds the table, once a piece left applying is in; the staging stays.
  errors::Status Restart();

  std::size_t Pending() const { return remove_.size() + add_.size(); }
  // Additions waiting in the queue: bans recorded in force that the kernel
  // does not hold yet.
  std::size_t Unenforced() const;
  // Removals waiting in the queue: lifted bans the kernel still holds.
  std::size_t Unremoved() const;
  // Whether a removal of the value (any ports) is staged, applying or waits
  // in the queue: its lift has not reached the kernel yet.
  bool RemovalWaits(const netaddr::Prefix& value) const;
  // Whether a change of the key is staged, applying or waits in the queue.
  bool Unsettled(const std::string& key) const;
  // The keys of every change not settled in the kernel yet, staged,
  // applying or waiting in the queue, additions and removals, and of every
  // change the state file does not hold yet: the kernel may or may not
  // hold their elements, and the file does not say.
  std::vector<std::string> UnsettledKeys() const;
  // The values of those changes (WrittenHash), sorted, each once.
  std::vector<uint64_t> UnsettledValues() const;
  int64_t Retried() const { return retried_; }
  int64_t Abandoned() const { return abandoned_; }
  // The text of the last refused batch's error; the caller clears it.
  const std::string& LastRefusal() const { return last_refusal_; }
  void ClearLastRefusal() { last_refusal_.clear(); }
  int64_t Bisections() const { return bisections_; }
  // Removals refused even alone (they wait in the queue).
  int64_t RemovesDropped() const { return removes_dropped_; }
  // What was lost or done late since the last call (see Losses); the
  // caller logs it.
  Losses TakeLosses() { return std::exchange(losses_, {}); }
  // Whether a flush since the last call met the table or a set gone.
  bool TakeTableGone() { return std::exchange(table_gone_, false); }

 private:
  // One staged change: the element, when it ends (an addition's ban, or for
  // a removal the end of the element the kernel may hold), and whether the
  // element is new to the kernel (Apply's).
  struct Item {
    nft::Element element;
    Moment end;
    bool fresh = false;
  };
  // One change the state file does not hold yet: an addition in force
  // until `end`, or a lift (add false) of a ban the file holds until `end`;
  // to_end: lost, remembered until `end`.
  struct Change {
    nft::Element element;
    Moment end;
    bool add = true;
    bool to_end = false;
  };
  // One change the kernel has not taken: tried again from `due` (monotonic
  // nanoseconds) until `end`.
  struct Waiting {
    nft::Element element;
    Moment end;
    bool add = true;
    uint32_t refusals = 0;
    int64_t due = 0;
  };

  // Values by key in the order their keys were first put.
  template <typename T>
  class Keyed {
   public:
    T* Find(const std::string& key);
    const T* Find(const std::string& key) const;
    // A new key goes last; a known one keeps its place and takes the value.
    T& Put(const std::string& key, T value);
    bool Erase(const std::string& key, T* out = nullptr);
    // Drops every entry the test holds for, handing each to `gone` first.
    void EraseIf(const std::function<bool(const T&)>& test,
                 const std::function<void(const std::string&, const T&)>& gone = {});
    bool Contains(const std::string& key) const { return index_.contains(key); }
    std::size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    // Takes the first entry out; there must be one.
    std::pair<std::string, T> PopFront();
    // Takes up to n entries out from the front, in order, appending them
    // to `out`.
    void TakeFront(std::size_t n, std::vector<std::pair<std::string, T>>& out);
    // Every entry, in order.
    const std::pmr::list<std::pair<std::string, T>>& entries() const { return order_; }
    // Drops the oldest entries beyond `limit`, handing each to `gone`.
    void TrimTo(std::size_t limit, const std::function<void(const std::string&, const T&)>& gone);

   private:
    using Order = std::pmr::list<std::pair<std::string, T>>;
    // Once this many entries were held at once, the pool goes back to the
    // heap when they are all gone, so that a backlog drained keeps nothing.
    static constexpr std::size_t kReleaseFrom = 4096;
    // Gives the pool back when empty after holding many.
    void Emptied();

    // The nodes of both containers come from a pool of their own: a flood
    // puts and takes thousands of entries a pass, two nodes each, where the
    // heap served them slowly.
    std::pmr::unsynchronized_pool_resource pool_;
    Order order_{&pool_};
    std::pmr::unordered_map<std::string, typename Order::iterator> index_{&pool_};
    std::size_t held_most_ = 0;  // the most entries held since the pool was last given back
  };

  using Taken = std::vector<std::pair<std::string, Item>>;
  // What a piece applying on its own thread comes to, and how long it took.
  struct Applied {
    errors::Status status;
    int64_t took = 0;
  };
  // The piece left applying: its changes, the start of the flush that left
  // it (monotonic), and its outcome to come.
  struct Flight {
    Taken removals, added;
    int64_t mono = 0;
    std::future<Applied> applied;
  };

  Moment Now() const { return Moment(std::chrono::nanoseconds(clock_->NowUnixNanos())); }
  // Remembers a change written through the store (see Stored).
  void Remember(const nft::Element& element, Moment end, bool add);
  errors::Status Flush(std::chrono::nanoseconds budget, bool ahead);
  void StageAdd(nft::Element element, Moment now, bool fresh, bool replace);
  // Whether the removal cancelled an addition the kernel never had (a
  // fresh one, never flushed): then nothing is staged.
  bool StageRemove(nft::Element element, Moment at);
  // Takes the queued changes that are due into the staging; drops those
  // that no longer matter.
  void TakeDue(Moment now, int64_t mono);
  // Queues a change the kernel did not take. refused: the kernel refused it
  // (its back-off grows); otherwise it only waits for `due`. tell: a first
  // refusal goes into the losses for the log.
  void Queue(const std::string& key, const Item& item, bool add, bool refused, int64_t mono,
             int64_t due = 0, bool tell = true);
  // A queued change the kernel has now taken leaves the queue.
  void Settle(const std::string& key);
  // Moves the staging into the queue, due when a timeout's quiet ends, as
  // far as the queue's room goes; the rest stays staged (never given up
  // for want of room).
  void WaitQuiet(int64_t mono);
  // Takes the next piece from the front of the staging into
  // taken_removals_ and taken_additions_: removals first, then additions,
  // up to the piece's size.
  void TakePiece();
  // Applies the staging a piece at a time (mono: the flush's start) until
  // the budget is spent; the rest stays staged. ahead: a last piece of
  // kAheadFrom changes or more is left applying.
  errors::Status FlushPieces(int64_t mono, std::chrono::nanoseconds budget, bool ahead);
  // The elements of a piece's changes, into room emptied first.
  static void ElementsOf(std::span<const std::pair<std::string, Item>> changes,
                         std::vector<nft::Element>& out);
  // Leaves the piece applying on a thread of its own.
  void Launch(Taken removals, Taken added, int64_t mono);
  // A queued change of a key staged again while its piece was applying
  // gives way to the staged one, as it would have had the piece been taken
  // in at once.
  void GiveWay(const std::string& key);
  // Queues the whole batch unapplied after a timeout and closes the gate.
  void WaitOutTimeout(std::span<const std::pair<std::string, Item>> removals,
                      std::span<const std::pair<std::string, Item>> additions, int64_t mono);
  // Queues the whole batch unapplied, due at once, after a refusal that
  // says the table is gone.
  void WaitForTable(std::span<const std::pair<std::string, Item>> removals,
                    std::span<const std::pair<std::string, Item>> additions, int64_t mono);
  // Applies one piece of a flush: removals and additions in one script;
  // when refused, the removals alone and the additions taken apart.
  errors::Status Put(std::span<const std::pair<std::string, Item>> removals,
                     std::span<const std::pair<std::string, Item>> added, int64_t mono);
  // What Put does once nft has answered the piece's script with st; rem
  // and add are the changes' elements, read only when st is a refusal.
  errors::Status Outcome(std::span<const std::pair<std::string, Item>> removals,
                         std::span<const std::pair<std::string, Item>> added,
                         const std::vector<nft::Element>& rem, const std::vector<nft::Element>& add,
                         int64_t mono, errors::Status st);
  // Halves the piece after one that took long, doubles it after a quick one.
  void Resize(int64_t took);
  int64_t Backoff(uint32_t refusals) const;
  errors::Result<std::optional<store::Sanction>> SurvivorOf(const store::Sanction& lifted,
                                                            Moment at);
  // Takes additions apart; returns the first refusal and fills `aside`.
  // Stops at a timeout or a table gone (*stopped, and the error returned is
  // that), setting aside whatever was left.
  std::optional<errors::Error> Bisect(const std::vector<nft::Element>& additions,
                                      std::vector<nft::Element>& aside, bool* stopped);

  store::Store* store_;
  nft::Table* table_;
  const clock::Clock* clock_;
  Keyed<Item> remove_;
  Keyed<Item> add_;
  Keyed<Waiting> retry_;
  Keyed<Change> unstored_;
  bool lost_ = false;  // writes lost since the last Stored
  Moment strays_off_until_{};
  // No nft runs before this monotonic moment: the last batch timed out.
  int64_t quiet_until_ = 0;
  int64_t retried_ = 0;
  int64_t abandoned_ = 0;
  std::string last_refusal_;
  // What a piece taken in by LandNow came to, for the next Flush.
  errors::Status landed_;
  int64_t bisections_ = 0;
  int64_t removes_dropped_ = 0;
  Losses losses_;
  bool table_gone_ = false;
  // The most changes the next piece of a flush takes (kPieceMin..kPieceMax).
  std::size_t piece_ = kPieceMax;
  // Room a flush reuses: the piece it took from the staging, and the
  // piece's elements it hands to nft. A flood stages thousands of changes a
  // pass; building these afresh each time cost a tenth of the flush.
  Taken taken_removals_, taken_additions_;
  std::vector<nft::Element> piece_removals_, piece_additions_;
  std::function<void(std::span<const nft::Element>)> adding_;
  std::optional<Flight> flight_;  // last: its destructor waits for the piece
};

}  // namespace korvantile::enforce
