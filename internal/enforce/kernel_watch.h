// KernelWatch checks, on a task of its own, that the kernel still holds
// what the agent put there and nothing the record does not: anything
// outside the agent may take it away (a firewall reload whose script
// begins with "flush ruleset", `nft delete table`, a flushed set, an
// element deleted by hand) or put its own table in its place, and nothing
// tells the agent so.
//
// Every kCheckEvery it reads the table's shape (nft::Reader::Shape, a few
// netlink requests whatever the bans): the table is lost when it is gone,
// when its handle changed (a table made anew, by someone else: the kernel
// numbers every table it makes), when a set or the inbound chain it had is
// gone, or when that chain holds fewer rules than it did.
//
// It audits the elements when the kernel told of a change to the table
// (nft::Reader::Changed: nf_tables' own news, whoever made the change):
// after something taken out, once kToldCostFactor times what the last
// audit cost has passed since it; after something added, or when the news
// cannot be read, once kAuditEvery and kAuditCostFactor times that cost
// have; and every kAuditQuiet when nothing was told. So an idle table costs
// nothing, a loss is found within a few audits' time, and a million bans
// changing all the time keep it to a small share of a core. An audit runs
// only once the main loop has taken the last finding.
// An audit reads the ban sets one at a time: it reads what each set holds
// (one netlink dump each, no listing held whole), then pages through the bans
// the state file holds in force, renders each as the enforcer writes it
// (enforce::ElementOf, nft::Render with the table's range_ports) and looks
// for each text in its set. A ban whose text is not there is missing; an
// element no ban holds is a stray. Left out of both, since the kernel may
// or may not hold them: a ban ending within kAuditSlack plus the clock's
// drift (SetDrift), one decided after the listing began, every value
// whose change the enforcer has not settled (the keys given to Take), and
// every ban stored after those keys were listed (above Take's
// known_through: a flush that stopped at its budget leaves such bans
// staged, in no list the watch was given). The
// main loop takes a finding for a fault only when the next audit finds the
// same, so a change under way is never taken for a loss.
//
// The agent's own rebuild or mend makes a new table handle and may empty
// sets: the main loop calls Rebuilt before and after it, and a check that
// saw either while it ran is dropped.
//
// Threads: the watch task runs the checks; Take, Rebuilt, SetDrift,
// AuditSoon and the destructor are called by the main loop. The Reader
// must be safe across threads (Netlink is); the store view's
// ActiveSanctionsAfterPool is. Both must outlive the watch, which stops and
// joins its task when destroyed.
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
#include "internal/nft/caps.h"
#include "internal/nft/reader.h"
#include "internal/store/store.h"

namespace korvantile::enforce {

// Between two shape checks.
inline constexpr int64_t kCheckEvery = 2'000'000'000;
// The shortest time between two element audits, and the time between two
// when the kernel's news cannot be read.
inline constexpr int64_t kAuditEvery = 4'000'000'000;
// Between two element audits when the kernel told of nothing taken out: a
// check of what no news covers (an element whose time-out the kernel let
// run out early).
inline constexpr int64_t kAuditQuiet = 600'000'000'000;
// The audit waits this many times its own cost before the next one; after
// the kernel told of a change, this many: a change is found in a few
// audits' time, and changes without end cost at most a fifth of a core.
inline constexpr int64_t kAuditCostFactor = 10;
inline constexpr int64_t kToldCostFactor = 4;
// Bans that end within this of the audit are not expected: the kernel may
// have let their element go a moment before the state file's whole second.
inline constexpr int64_t kAuditSlack = 5'000'000'000;
// The most missing bans and strays a finding names (it counts them all).
inline constexpr std::size_t kFindingSample = 1000;

// An element the kernel holds that no ban in force gives, in its set.
struct Stray {
  std::string set;
  nft::Element element;  // the prefix as the set holds it, its port
  std::string text;      // as the set holds it (nft::HeldText)
};

// What a check found.
struct KernelFinding {
  // Why the table is lost ("the table is gone", ...); empty when it stands.
  std::string lost;
  // The element audit, when this check ran one: the ban elements the kernel
  // holds and those the state file holds in force (expected); -1 when not
  // audited.
  int64_t held = -1;
  int64_t expected = -1;
  // Bans in force whose elements the kernel lacks: all counted, the first
  // kFindingSample kept, and the sets they belong in.
  int64_t missing = 0;
  std::vector<store::Sanction> missing_bans;
  std::set<std::string> short_sets;
  // Elements no ban in force gives: all counted, the first kFindingSample
  // kept.
  int64_t strays = 0;
  std::vector<Stray> stray_elements;
  // Bans in force the audit could not judge yet: decided after the listing
  // began, or with a change the enforcer had not settled. The watch audits
  // again for them.
  int64_t unjudged = 0;
};

// The value an element or key names as the table writes it (masked, an
// IPv4-mapped one as IPv4): what the unsettled values are compared in.
std::string WrittenValue(const netaddr::Prefix& prefix);

// What the kernel's repair (kernel_repair.h) asks of the watch: KernelWatch
// serves it; tests put a stand-in behind it.
class Watch {
 public:
  virtual ~Watch() = default;
  // The newest finding not taken yet, without waiting; the keys whose
  // changes the enforcer has not settled are left out of the next audit,
  // and so is every ban of an id above known_through (stored after they
  // were listed, so neither settled nor among them).
  virtual std::optional<KernelFinding> Take(const std::vector<std::string>& unsettled,
                                            int64_t known_through) = 0;
  // Called before and after the table is mended or rebuilt.
  virtual void Rebuilt() = 0;
  // The next check audits the elements too.
  virtual void AuditSoon() = 0;
};

class KernelWatch : public Watch {
 public:
  // caps: those of the table the agent writes (what Render needs).
  KernelWatch(nft::Reader& reader, store::Store& store, const clock::Clock& clock, nft::Caps caps);
  ~KernelWatch();
  KernelWatch(const KernelWatch&) = delete;
  KernelWatch& operator=(const KernelWatch&) = delete;

  // The newest finding not taken yet, without waiting. unsettled: the
  // keys whose changes the enforcer has not settled in the kernel
  // (Enforcer::UnsettledKeys); the next audit leaves their values out.
  // known_through: the highest sanction id when they were listed
  // (Store::LastSanctionID); the next audit leaves out the bans above it,
  // which the enforcer may not have flushed yet.
  std::optional<KernelFinding> Take(const std::vector<std::string>& unsettled,
                                    int64_t known_through) override;
  // The agent rebuilds or mends the table (called before and after): what
  // the watch saw before is no measure, and the next check runs at once.
  void Rebuilt() override;
  // The next check audits the elements too.
  void AuditSoon() override;
  // How far the wall clock has drifted from the kernel's time since the
  // elements were written (steps too small to re-assert them): bans that
  // end within it too are left out.
  void SetDrift(int64_t nanos) { drift_.store(nanos < 0 ? -nanos : nanos); }

 private:
  void Loop(std::stop_token stop);
  // Waits kCheckEvery, or less when the main loop hurries it; false when
  // the watch stops.
  bool Pause(std::stop_token& stop);
  // One check; nullopt when a rebuild began while it ran or reading failed.
  std::optional<KernelFinding> Check(bool audit);
  // The audit of the ban sets the shape has; false when reading failed.
  bool Audit(const nft::TableShape& shape, KernelFinding& found);
  std::string LostAgainst(const nft::TableShape& now) const;

  nft::Reader& reader_;
  store::Store& store_;
  const clock::Clock& clock_;
  const nft::Caps caps_;

  std::atomic<uint64_t> generation_{0};  // bumped by Rebuilt
  std::atomic<int64_t> drift_{0};
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<KernelFinding> finding_;  // guarded by mu_
  bool hurry_ = false;                    // guarded by mu_
  bool audit_soon_ = false;               // guarded by mu_
  bool taken_ = true;                     // the last audit's finding was taken; guarded by mu_
  std::vector<std::string> unsettled_;    // sorted written values; guarded by mu_
  int64_t known_through_ = 0;             // guarded by mu_

  // The watch task's own.
  uint64_t seen_generation_ = 0;
  std::optional<nft::TableShape> seen_;  // since the last rebuild
  int64_t audit_cost_ = 0;

  std::jthread task_;  // last: it ends before what it uses goes
};

}  // namespace korvantile::enforce
