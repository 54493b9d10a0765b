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
// nf_tables' own news of the table (nft::Reader::Changed, whoever made the
// change) is read every kNewsEvery while it comes (nft::Reader::AwaitNews
// between), on a task of its own, so that an audit
// under way never holds it up. Each element the news names as taken out of
// a ban set (and not put back in the same news, as a replacement does) is
// judged at once, by itself (a point check): the bans in force the state
// file holds for its value (Store::ActiveSanctionsForPool) that give that
// element (rendered as an audit renders them), left out as an audit leaves
// them out (below), and then one lookup of the element in the kernel
// (nft::Reader::Holds, no dump), or of the ban's other place (its overflow
// set). A ban is missing only when the kernel lacks the element now,
// whatever order the news came in: so the agent's own lift, end or
// re-assertion is never taken for a loss. An element whose bans cannot be
// judged yet (not settled, stored after the unsettled keys were listed) is
// judged again at the next read, up to kGoneTries times. The missing bans
// go with the next finding (KernelFinding::gone); the kernel's answer and
// the record's are the second look, so they need no second audit.
//
// A ban set that lost more elements than the news names (a flush, a mass
// removal) is named in the next finding (KernelFinding::emptied) at once:
// adding what is there already changes nothing, so the owner refills it
// from the record without waiting for an audit. News lost (the socket
// overran under a flood or a restore, or was opened again after a fault)
// is answered by a probe: a sample of kProbeSpots times kProbeEach bans in
// force, each looked up in the kernel; a set the sample finds short is
// named emptied too. No probe runs while the owner restores (Restoring):
// the sets fill then; one runs once the restore ended.
//
// Each element the news names as added is looked for among what the agent
// said it was about to add (Expect: its enforcer's pieces, before nft runs
// them; one lookup of a hash each, no dump): those are its own, and ask
// for nothing more. An addition the agent did not say (someone else's, or
// the restore's, which fills the sets from the record), one the news does
// not name, or one it waited for longer than kExpectFor, asks for an
// audit: the next one finds a stray among them, and the one after
// confirms it.
//
// It audits the elements, on the watch task, after something was taken out
// that the news did not name, once kToldCostFactor times what the last
// audit cost has passed since it; after an addition that was not the
// agent's, or when the news cannot be read, once kAuditEvery and
// kAuditCostFactor times that cost have; and when nothing was told, once
// kAuditQuiet and kQuietCostFactor times that cost have. So an idle table
// costs next to nothing whatever its bans, and so does a server that bans
// now and then; a loss nobody named is found within a few audits' time;
// and the audits of a million bans (a minute and more each: the kernel
// walks a set from its start for each part of a dump) stay a small share
// of a core. An audit runs only
// once the main loop has taken the last finding, and never while the owner
// restores: one that a restore began or ended under is dropped, as the
// sets it read were filling.
// An audit reads the ban sets one at a time: it reads what each set holds
// (one netlink dump each, read again when a change interrupted it, no
// listing held whole), then pages through the bans the state file holds in
// force, renders each as the enforcer writes it (enforce::ElementOf,
// nft::Render with the table's range_ports) and looks for each text in its
// set. A ban whose text is not there is missing; an element no ban holds is
// a stray. Left out of both, since the kernel may or may not hold them: a
// ban ending within kAuditSlack plus the clock's drift (SetDrift), one
// decided after the listing began, every value whose change the enforcer
// has not settled or the state file not taken (the keys given to Take),
// and every ban stored after those keys were listed (above Take's
// known_through: a flush that stopped at its budget leaves such bans
// staged, in no list the watch was given). What the audit finds missing is
// looked up in the kernel (up to kVerifyMissing of them): when the kernel
// holds any, the listing read short, and the audit is no finding (counted,
// ShortAudits) and runs again soon. The missing bans of an audit are put
// back at once; strays are removed only when the next audit finds the
// same, so a change under way is never taken for one.
//
// The agent's own rebuild or mend makes a new table handle and may empty
// sets: the main loop calls Rebuilt before and after it, and a check that
// saw either while it ran is dropped.
//
// Only the agent's ban sets count: a set of the published lists going away
// (withdrawn by its manager) is no loss.
//
// Stop: every wait and every read of the kernel the audit makes looks at
// the stop token, so destroying the watch ends at once whatever it does.
//
// Threads: the watch task runs the checks and audits, the news task reads
// the news and judges what it names; Take, Rebuilt, SetDrift, AuditSoon,
// Expect and the destructor are called by the main loop. The Reader must be safe
// across threads (Netlink is); the store view's ActiveSanctionsAfterPool
// and ActiveSanctionsForPool are. Both must outlive the watch, which stops
// and joins its tasks when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/clock/clock.h"
#include "internal/enforce/enforcer.h"
#include "internal/nft/caps.h"
#include "internal/nft/reader.h"
#include "internal/store/store.h"

namespace korvantile::enforce {

// Between two shape checks.
inline constexpr int64_t kCheckEvery = 2'000'000'000;
// How often the news is read while it comes: reading often keeps the
// socket from overrunning under a flood or a restore. With nothing left to
// judge or probe, the next read waits for the socket to hold news (a quiet
// table costs no reads, and its task no wake-ups), for kNewsQuietMost at
// most.
inline constexpr int64_t kNewsEvery = 250'000'000;
inline constexpr std::chrono::milliseconds kNewsQuietMost{10'000};
// How many reads an element taken out waits for its bans to be judged (a
// change the enforcer had not settled, a ban stored after the keys were
// listed) before an audit is asked for instead.
inline constexpr int kGoneTries = 30;
// The shortest time between two element audits, and the time between two
// when the kernel's news cannot be read.
inline constexpr int64_t kAuditEvery = 4'000'000'000;
// Between two element audits when the kernel told of nothing to look at: a
// check of what no news covers (an element whose time-out the kernel let
// run out early, a fault nobody foresaw).
inline constexpr int64_t kAuditQuiet = 1'800'000'000'000;
// The audit waits this many times its own cost (its wall time, at least its
// processor time) before the next one. After an addition that was not the
// agent's, or while the news cannot be read: 50, at most 2% of a core; one
// taken out that the news did not name (a set flushed, too many): 4, so it
// is found in a few audits' time; when nothing was told: 400, at most a
// quarter of a percent (an audit of a million bans costs 50 to 90 s, so it
// runs every six to ten hours; at 70,000 bans, half a second every
// kAuditQuiet).
inline constexpr int64_t kAuditCostFactor = 50;
inline constexpr int64_t kToldCostFactor = 4;
inline constexpr int64_t kQuietCostFactor = 400;
// How long the news of an addition the agent said it was about to make
// (Expect) is waited for, at least: it is forgotten between this and twice
// this, well past nft's time limit.
inline constexpr int64_t kExpectFor = 30'000'000'000;
// The most additions waited for at once (a few MB); past it an addition is
// not waited for, and its news asks for an audit as another's would.
inline constexpr std::size_t kExpectMost = 262'144;
// Bans that end within this of the audit are not expected: the kernel may
// have let their element go a moment before the state file's whole second.
inline constexpr int64_t kAuditSlack = 5'000'000'000;
// The most missing bans and strays a finding names (it counts them all).
inline constexpr std::size_t kFindingSample = 1000;
// A probe after lost news looks up kProbeEach bans in force at each of
// kProbeSpots places of the record: a set flushed or emptied is found at
// once, for the cost of a few dozen lookups.
inline constexpr int kProbeSpots = 8;
inline constexpr int kProbeEach = 8;
// The most of an audit's missing bans looked up in the kernel before the
// audit is believed.
inline constexpr std::size_t kVerifyMissing = 32;
// The tries of a set's dump that a change interrupted.
inline constexpr int kDumpTries = 3;

// An element the kernel holds that no ban in force gives, in its set.
struct Stray {
  std::string set;
  nft::Element element;  // the prefix as the set holds it, its port
  std::string text;      // as the set holds it (nft::HeldText)
};

// What the shape check found lost of the table.
enum class Lost {
  kNone,
  kTable,        // the table is gone
  kTableRemade,  // made anew by someone else (its handle changed)
  kChain,        // the inbound chain is gone
  kChainRemade,  // the inbound chain was made anew by someone else
  kRules,        // the inbound chain lost rules
  kSet,          // a ban set is gone
};

// What a check found.
struct KernelFinding {
  // What of the table is lost (kNone: it stands): the set gone, the rules
  // lost of the chain's.
  Lost lost = Lost::kNone;
  std::string lost_set;
  int lost_rules = 0, had_rules = 0;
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
  // Bans in force whose elements the kernel's news named as taken out and
  // that the kernel lacked when looked up after, the record holding them
  // in force with their values settled (at most kFindingSample; beyond it
  // an audit is asked for). Given with any finding, an audit's or none
  // (held -1, lost kNone), and to be put back without a second look.
  std::vector<store::Sanction> gone;
  // Ban sets that lost elements nobody named (more than the news names, or
  // a probe found them short): to be refilled at once. Given with any
  // finding.
  std::set<std::string> emptied;
};

// What was lost, as the log says it: "the table is gone", "set banned6 is
// gone", ...
std::string Describe(const KernelFinding& found);
// Whether what was lost takes every ban with it: the table gone or made
// anew, or the chain made anew (which the watch cannot tell from a table
// another hand rebuilt).
bool TakesEveryBan(Lost lost);

// The values the state file may hold the bans of an element's prefix under:
// its canonical text and, for IPv4, the IPv4-mapped one; none when it has
// no canonical form.
std::vector<std::string> StoredValues(const netaddr::Prefix& prefix);

// What the kernel's repair (kernel_repair.h) asks of the watch: KernelWatch
// serves it; tests put a stand-in behind it.
class Watch {
 public:
  virtual ~Watch() = default;
  // The newest finding not taken yet, without waiting; the values whose
  // changes the enforcer has not settled (Enforcer::UnsettledValues) are
  // left out of the next audit, and so is every ban of an id above
  // known_through (stored after they were listed, so neither settled nor
  // among them).
  virtual std::optional<KernelFinding> Take(std::vector<uint64_t> unsettled,
                                            int64_t known_through) = 0;
  // Called before and after the table is mended or rebuilt.
  virtual void Rebuilt() = 0;
  // The next check audits the elements too.
  virtual void AuditSoon() = 0;
  // The owner begins (true) or ends (false) a restore of the bans in force.
  virtual void Restoring(bool restoring) = 0;
};

class KernelWatch : public Watch {
 public:
  // caps: those of the table the agent writes (what Render needs).
  KernelWatch(nft::Reader& reader, store::Store& store, const clock::Clock& clock, nft::Caps caps);
  ~KernelWatch();
  KernelWatch(const KernelWatch&) = delete;
  KernelWatch& operator=(const KernelWatch&) = delete;

  // The newest finding not taken yet, without waiting. unsettled: the
  // values whose changes the enforcer has not settled in the kernel
  // (Enforcer::UnsettledValues); the next audit leaves them out.
  // known_through: the highest sanction id when they were listed
  // (Store::LastSanctionID); the next audit leaves out the bans above it,
  // which the enforcer may not have flushed yet.
  std::optional<KernelFinding> Take(std::vector<uint64_t> unsettled,
                                    int64_t known_through) override;
  // The agent rebuilds or mends the table (called before and after): what
  // the watch saw before is no measure, and the next check runs at once.
  void Rebuilt() override;
  // The next check audits the elements too.
  void AuditSoon() override;
  // No audit or probe while a restore fills the sets; a probe once it ends.
  void Restoring(bool restoring) override;
  // The agent is about to add these elements (the enforcer's pieces, before
  // nft runs them): the news of them is its own.
  void Expect(std::span<const nft::Element> added);
  // Audits the kernel's dumps read short, found so since the watch began.
  int64_t ShortAudits() const { return short_audits_.load(); }
  // How far the wall clock has drifted from the kernel's time since the
  // elements were written (steps too small to re-assert them): bans that
  // end within it too are left out.
  void SetDrift(int64_t nanos) { drift_.store(nanos < 0 ? -nanos : nanos); }

 private:
  void Loop(std::stop_token stop);
  // Waits kCheckEvery, or less when the main loop hurries it; false when
  // the watch stops.
  bool Pause(std::stop_token& stop);
  // The news task: reads the news every kNewsEvery while it comes and
  // judges what it names.
  void Listen(std::stop_token stop);
  // What the news task hands to the next finding. added: elements were
  // added that were not the agent's, or not named.
  void Tell(const nft::News* news, bool added, bool too_many, bool unjudged,
            std::vector<store::Sanction>& missing, const std::set<std::string>& emptied);
  // Whether every element the news named as added is one the agent said it
  // was about to add (each such saying met once).
  bool Confirm(const std::vector<nft::InSet>& came);
  // Forgets the older generation of what the agent said once kExpectFor
  // has passed since the newer began, both once twice that has; expect_mu_
  // held.
  void Forget(int64_t mono);
  // Looks a sample of the bans in force up in the kernel; the sets found
  // short.
  std::set<std::string> Probe(std::stop_token& stop);
  // The ban's places (set and text) in the kernel, main then overflow; the
  // element's texts as it renders.
  struct Places {
    std::vector<std::pair<std::string, std::string>> main, overflow;
  };
  std::optional<Places> PlacesOf(const store::Sanction& s, Moment now) const;
  // Whether the kernel holds the ban's element now, in either place; the
  // element of that text in the set (a set not there holds nothing).
  // nullopt: no answer.
  std::optional<bool> Holds(const store::Sanction& s, Moment now);
  std::optional<bool> HeldAt(const std::string& set, const std::string& text);
  // An element the news named as taken out, waiting to be judged.
  struct Told {
    nft::InSet gone;
    int tries = 0;
  };
  enum class Verdict { kFine, kMissing, kUnjudged };
  // One element told taken out, judged against the record and the kernel
  // now; the missing bans go to `missing`.
  Verdict Judge(const nft::InSet& gone, std::vector<store::Sanction>& missing);
  // One check; nullopt when a rebuild or a restore began or ended while it
  // ran, reading failed, the audit read short or the watch stops.
  std::optional<KernelFinding> Check(bool audit, std::stop_token& stop);
  // The audit of the ban sets the shape has; false when reading failed, the
  // listing read short or the watch stops.
  bool Audit(const nft::TableShape& shape, KernelFinding& found, std::stop_token& stop);
  // Reads what a set holds, a dump at a time, again when a change
  // interrupted it: the hashes of its elements go to `held`.
  bool Dump(const std::string& set, std::vector<uint64_t>& held, std::stop_token& stop);
  void LostAgainst(const nft::TableShape& now, KernelFinding& found) const;

  nft::Reader& reader_;
  store::Store& store_;
  const clock::Clock& clock_;
  const nft::Caps caps_;

  // Bumped by Rebuilt and Restoring: a check under way across it is dropped.
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> rebuilds_{0};  // bumped by Rebuilt: the shape is seen anew
  std::atomic<int64_t> drift_{0};
  std::atomic<int64_t> short_audits_{0};
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::optional<KernelFinding> finding_;  // guarded by mu_
  bool hurry_ = false;                    // guarded by mu_
  bool audit_soon_ = false;               // guarded by mu_
  bool taken_ = true;                     // the last audit's finding was taken; guarded by mu_
  // The sorted values of the last Take, shared with the checks that use
  // them; guarded by mu_.
  std::shared_ptr<const std::vector<uint64_t>> unsettled_ =
      std::make_shared<const std::vector<uint64_t>>();
  int64_t known_through_ = 0;             // guarded by mu_
  // What the news told since the watch task last looked; guarded by mu_.
  bool told_added_ = false;
  bool told_taken_ = false;
  bool news_read_ = false;  // the last read of the news succeeded
  std::vector<store::Sanction> gone_;  // for the next finding; guarded by mu_
  std::set<std::string> emptied_;      // for the next finding; guarded by mu_
  bool restoring_ = false;             // guarded by mu_
  bool probe_due_ = false;  // news was lost: a probe once none restores; guarded by mu_

  // The news task's own.
  std::vector<Told> told_;

  // What the agent said it was about to add and the news has not told of
  // yet, by element (its written value and port, hashed) with how many
  // times: the newer generation and the older one.
  std::mutex expect_mu_;
  std::unordered_map<uint64_t, uint32_t> expected_[2];  // guarded by expect_mu_
  int64_t expected_since_ = 0;                          // guarded by expect_mu_

  // The watch task's own.
  uint64_t seen_rebuilds_ = 0;
  std::optional<nft::TableShape> seen_;  // since the last rebuild
  int64_t audit_cost_ = 0;

  // Last: they end before what they use goes.
  std::jthread task_;
  std::jthread news_task_;
};

}  // namespace korvantile::enforce
