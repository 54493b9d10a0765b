// KernelWatch checks, on a task of its own, that the kernel still holds
// what the agent put there: anything outside the agent may take it away (a
// firewall reload whose script begins with "flush ruleset", `nft delete
// table`, a flushed set, an element deleted by hand), and nothing tells the
// agent so.
//
// Every kCheckEvery it lists the kernel's chains (nft -a list chains: a
// cost that does not grow with the bans, where nearly every other listing
// reads every set's elements): the table is lost when it is gone, or its
// inbound chain is gone or was made anew. Every audit interval (at least
// kAuditEvery, and kAuditCostFactor times what the last audit cost, so
// that a million bans keep it to a small share of the time; or at the next
// check when the main loop asks to see a shortfall again) it lists the
// table whole, once: the table is lost too when its handle changed, when a
// ban set ("banned…") seen since the agent's last rebuild is gone, or when
// the inbound chain holds fewer rules than it did; and the elements of the
// ban sets (held) are counted against the elements the kernel must hold
// for certain (expected, ExpectedElements): those of the bans the state
// file holds in force for more than kAuditSlack, less every one whose
// change the enforcer has not settled in the kernel (SetUnsettled). So a
// healthy table never holds fewer than expected, and the main loop takes
// a shortfall for a loss.
//
// The agent's own rebuild changes the handle and empties the sets: the
// main loop calls Rebuilt before and after it, and a check that saw either
// while it ran is dropped, so the watch never takes the agent's own
// changes for a loss.
//
// Threads: the watch task runs the checks; Take, Rebuilt, SetUnsettled,
// AuditSoon and the destructor are called by the main loop. The Querier must be safe across
// threads (Exec is); the store view's ActiveSanctionsAfterPool is. Both
// must outlive the watch, which stops and joins its task when destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/enforce/enforcer.h"
#include "internal/nft/applier.h"
#include "internal/nft/caps.h"
#include "internal/store/store.h"

namespace korvantile::agent {

// Between two table checks.
inline constexpr int64_t kCheckEvery = 2'000'000'000;
// The shortest time between two element audits.
inline constexpr int64_t kAuditEvery = 4'000'000'000;
// The audit waits this many times its own cost before the next one.
inline constexpr int64_t kAuditCostFactor = 10;
// Bans that end within this of the audit are not expected: the kernel may
// have let their element go a moment before the state file's whole second.
inline constexpr int64_t kAuditSlack = 5'000'000'000;

// What a check found.
struct KernelFinding {
  // Why the table is lost ("the table is gone", ...); empty when it stands.
  std::string lost;
  // The element audit, when this check ran one: ban elements the kernel
  // holds and those the state file holds in force; -1 when not audited.
  int64_t held = -1;
  int64_t expected = -1;
  // The unsettled keys' hashes the audit left out (sorted): the main loop
  // leaves out as well what became unsettled after them.
  std::shared_ptr<const std::vector<uint64_t>> unsettled;
};

// The agent's table as a listing with handles (nft -a) shows it: the
// chains listing gives its presence and the inbound chain's handle, the
// table's own listing the rest.
struct TableShape {
  bool present = false;
  int64_t handle = -1;  // the table's; -1 in a chains listing
  int64_t inbound_handle = -1;
  std::set<std::string> ban_sets;  // "banned…" sets
  int inbound_rules = 0;
  int64_t elements = 0;  // in the ban sets
};
// Reads "nft -a list chains" or "nft -a list table inet korvantile"
// output; other tables are passed over.
TableShape ParseShape(std::string_view listing);
// The elements in a piece of a set's listing: their time-outs.
int64_t CountElements(std::string_view listing);
// Why `now` is a lost table against the shape seen since the last rebuild
// (`seen`); empty when it is not. whole: `now` is the table's own listing,
// not the chains'.
std::string LostAgainst(const TableShape& seen, const TableShape& now, bool whole);

// The elements the kernel holds for certain for the bans in force given to
// Add: each ban is turned into its element as the enforcer does
// (enforce::ElementOf) and into the texts the table writes for it
// (nft::Render, with the table's range_ports), and each distinct text in
// its set counts once, so two bans that give one element (one address
// with overlapping ports, or ranges with ports where every port is
// blocked) count once. Left out: a ban ending within kAuditSlack, one
// whose element cannot be written (never in the kernel) and one whose key
// (enforce::Key) is unsettled. An element an overflow set holds is
// counted under its main set's name: one element either way. Not safe
// across threads.
class ExpectedElements {
 public:
  ExpectedElements(bool range_ports, std::shared_ptr<const std::vector<uint64_t>> unsettled);
  void Add(const store::Sanction& sanction, enforce::Moment now);
  int64_t Count();
  // The hash an unsettled key is given as.
  static uint64_t KeyHash(std::string_view key);

 private:
  bool range_ports_;
  std::shared_ptr<const std::vector<uint64_t>> unsettled_;  // sorted
  std::vector<uint64_t> texts_;
};

class KernelWatch {
 public:
  // caps: those of the table the agent writes (what Render needs).
  KernelWatch(nft::Querier& nft, store::Store& store, const clock::Clock& clock, nft::Caps caps);
  ~KernelWatch();
  KernelWatch(const KernelWatch&) = delete;
  KernelWatch& operator=(const KernelWatch&) = delete;

  // The newest finding not taken yet, without waiting.
  std::optional<KernelFinding> Take();
  // The agent rebuilds the table (called before and after): what the
  // watch saw before is no measure, and the next check runs at once.
  void Rebuilt();
  // The next check audits the elements too: to see a shortfall again.
  void AuditSoon() { audit_soon_.store(true); }
  // The keys whose changes the enforcer has not settled in the kernel
  // (Enforcer::UnsettledKeys): the audits from now on expect none of them.
  void SetUnsettled(const std::vector<std::string>& keys);

 private:
  void Loop(std::stop_token stop);
  // One check; nullopt when a rebuild began while it ran or nft failed.
  std::optional<KernelFinding> Check(bool audit);
  // The elements the kernel must hold (ExpectedElements) and the unsettled
  // keys left out; -1 when the store failed.
  int64_t Expected(std::shared_ptr<const std::vector<uint64_t>>& unsettled);

  nft::Querier& nft_;
  store::Store& store_;
  const clock::Clock& clock_;
  const nft::Caps caps_;

  std::atomic<uint64_t> generation_{0};  // bumped by Rebuilt
  std::atomic<bool> audit_soon_{false};
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<KernelFinding> finding_;  // guarded by mu_
  bool hurry_ = false;                    // guarded by mu_
  std::shared_ptr<const std::vector<uint64_t>> unsettled_ =
      std::make_shared<std::vector<uint64_t>>();  // sorted key hashes; guarded by mu_

  // The watch task's own.
  uint64_t seen_generation_ = 0;
  std::optional<TableShape> seen_;
  int64_t audit_cost_ = 0;

  std::jthread task_;  // last: it ends before what it uses goes
};

}  // namespace korvantile::agent
