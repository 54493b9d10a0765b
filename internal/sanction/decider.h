// Decider turns a reached threshold into a sanction, and answers the
// questions around it: is an offender exempt (the machine itself, an
// exemption by address, range, country or AS), how much trust does its
// origin get, how many points must it reach (CountScale: trust and the
// tightening for repeat offenders), which bans are active now.
//
// Built from one loaded configuration (NewDecider): the rules that ban,
// with their policies and the ports their bans cover; the trust entries;
// the exemptions; the fleet's IPv6 widening settings. Remarks on entries
// that cannot work on this machine as written are in Skipped, and the names
// of rules that have no log input to feed them in Idle.
//
// Active sanctions are cached by value text ("203.0.113.7/32"), bounded by
// SetMaxActive with the least recently used evicted first, and fetched from
// History while the cache may be incomplete. A sanction decided here stays
// pinned in the cache until the caller says it is stored (Stored): History
// cannot see it before then, and evicting it would let a second ban of the
// same value through while the state file refuses writes.
//
// Times: `now` is Unix nanoseconds; sanctions and exemption ends are whole
// Unix seconds and compared as such.
//
// Not safe across threads: one owner (the agent's main loop) calls every
// method; the origin lookup is called on that task too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "internal/clock/clock.h"
#include "internal/errors/error.h"
#include "internal/eval/trigger.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/sanction/decision.h"
#include "internal/sanction/factor.h"
#include "internal/sanction/history.h"
#include "internal/store/sanction.h"

namespace korvantile::sanction {

// Where an address comes from: its country (upper-case ISO code, "" when
// unknown) and AS number (0 when unknown).
struct Origin {
  std::string country;
  uint32_t asn = 0;
};
using OriginLookup = std::function<Origin(const netaddr::Addr&)>;

// An exemption test's answer: why, and whether the offender is exempt.
struct ExemptAnswer {
  std::string reason;
  bool exempt = false;
  friend bool operator==(const ExemptAnswer&, const ExemptAnswer&) = default;
};

// What trust gives a prefix: the factor of the points it needs (zero:
// unchanged), whether its ranges are never banned whole, and a cap on ban
// lengths (0: none).
struct Trust {
  double require = 0;
  Factor require_factor;
  bool never = false;
  int64_t max_ban_ns = 0;
};

// The offender key of a trigger as a prefix: a range as written, or an
// address at its full length; fault "neither an address nor a range".
errors::Result<netaddr::Prefix> ParseGroup(std::string_view key);

// Whether a request path is exempt by one of the shell patterns (a
// malformed pattern matches nothing); an empty path never is.
bool PathExempt(const std::vector<std::string>& patterns, std::string_view path);

class Decider {
 public:
  // Bounds of the memories, each dropped whole when full: exemption
  // answers, counts of earlier sanctions (kept ten minutes each), recent
  // records of detect-only rules.
  static constexpr size_t kExemptMemoMax = 150000;
  static constexpr size_t kPriorCacheMax = 20000;
  static constexpr int64_t kPriorCacheTTL = 10LL * 60 * 1'000'000'000;
  static constexpr size_t kRecordedMax = 100000;

  Decider(const Decider&) = delete;
  Decider& operator=(const Decider&) = delete;

  // --- set-up, exemptions, trust, counting scale ---

  // Installs (or, with an empty function, removes) the origin lookup; with
  // one, the remarks about missing geo databases leave Skipped.
  void SetOrigin(OriginLookup origin);
  // The machine's own addresses, never offenders.
  void ExemptSelf(const std::vector<netaddr::Addr>& addrs);
  // Whether an exemption (or the machine itself) covers the prefix at now,
  // memoised until the next exemption ends.
  ExemptAnswer Exempted(const netaddr::Prefix& p, int64_t now_ns);
  // Whether an exemption by country or AS covers the address at now.
  ExemptAnswer OriginExempt(const netaddr::Addr& a, int64_t now_ns) const;
  // The machine's own prefixes, then those of the exemptions in force.
  std::vector<netaddr::Prefix> ExemptPrefixes(int64_t now_ns) const;
  // Adds an exemption at run time; until_s nullopt: permanent.
  void Exempt(const netaddr::Prefix& p, std::optional<int64_t> until_s, std::string note);
  // The exemptions in force at now: by address, range, country and AS,
  // those of the configuration and those added at run time alike.
  int64_t ExemptionsInForce(int64_t now_ns) const;
  // The points the offender `key` of rule `rule` must reach instead of
  // `points`.
  int64_t CountScale(std::string_view rule, std::string_view key, int64_t points);
  // Drops the cached count of the value's earlier sanctions (after a lift).
  void Forgive(std::string_view value);

  const std::vector<std::string>& Skipped() const { return skipped_; }
  const std::vector<std::string>& Idle() const { return idle_; }

  // --- decisions ---

  // Turns one trigger into one decision; needs a History. Faults: "trigger
  // group %q: neither an address nor a range"; a failing read of the
  // offender's active sanction ("active sanction of <value>: <cause>") or of
  // its earlier sanctions (the store's error): nothing is decided then, so
  // no second ban is made beside one that may be in force.
  errors::Result<Decision> Decide(const eval::Trigger& t, int64_t now_ns);

  // --- active sanctions ---

  // Remembers a decided sanction as active once the caller carried it out
  // ("enforce", "absorbed", "expanded"; other actions are ignored), pinned
  // until Stored.
  void Commit(const Decision& d);
  // Says that every sanction committed so far is in the state file: their
  // pins go, and the cache's bound holds again.
  void Stored();
  // Completes the recorded-only entry `key` with the stored row's id.
  void CommitRecord(std::string_view key, int64_t id);
  // Remembers a stored active sanction (restored, manual or fleet ban).
  void Note(const store::Sanction& s);
  // Whether the cache holds an entry for the value, running or not.
  bool Knows(const netaddr::Prefix& p) const;
  // The active sanction of exactly that value, with the fields the cache
  // keeps (id, value, ports, origin, start, end, enforced).
  std::optional<store::Sanction> ActiveFor(std::string_view value, int64_t now_ns);
  // Whether an active sanction is held under an offender key's value.
  bool BannedKey(std::string_view key, int64_t now_ns);
  void Forget(std::string_view value);
  // Bound of the cache; 0 or less: unbounded.
  void SetMaxActive(int64_t n);
  // Called once the restore has read every active ban.
  void SetComplete();
  // Takes over the old decider's active sanctions (old may be null).
  void Inherit(Decider* old);
  int64_t Active() const { return static_cast<int64_t>(active_.size()); }
  int64_t Misses() const { return misses_; }

 private:
  friend errors::Result<std::unique_ptr<Decider>> NewDecider(const config::Config& c,
                                                             History* history,
                                                             const clock::Clock& clock);

  struct RuleInfo {
    std::shared_ptr<const config::Policy> policy;
    Factor tighten;
    std::vector<uint16_t> ports;  // empty: all ports
    int64_t count = 0;
    std::unordered_map<std::string, int64_t> weights;
  };
  struct TrustRange {
    netaddr::Prefix prefix;
    Trust trust;
    std::string range_ban;
  };
  struct TrustOrigin {
    std::string country;  // "" for an AS entry
    uint32_t asn = 0;     // 0 for a country entry
    Trust trust;
    std::string range_ban;
  };
  struct Exemption {
    std::optional<int64_t> until_s;  // nullopt: permanent
    netaddr::Prefix prefix;
    std::vector<std::string> only_paths;
    std::string note;
  };
  struct OriginExemption {
    std::optional<int64_t> until_s;
    std::string country;  // upper case; "" for an AS exemption
    uint32_t asn = 0;
    std::string note;
  };
  struct PriorEntry {
    int64_t n = 0;
    int64_t until_ns = 0;
  };
  // What the cache keeps of an active sanction: what decisions on it and
  // the callers of ActiveFor use (its row id, value, ports, origin, start,
  // end and whether it is enforced) and the span it is re-armed to. The
  // rest of its row (threshold, counts, report and lift texts) stays in the
  // state file, and Held gives it empty. One is kept for every ban in
  // force, so it stays small: its ports are shared with every entry of the
  // same list (ports_), and the use order runs through the entries
  // themselves.
  struct ActiveSanction;
  using ActiveNode = std::pair<const std::string, ActiveSanction>;
  struct ActiveSanction {
    int64_t id = 0;
    netaddr::Prefix value;
    const std::vector<uint16_t>* ports = nullptr;  // in ports_; empty = all
    std::string origin;
    store::Time start{};
    store::Time end{};
    int64_t span_ns = 0;
    // Its neighbours in its use order (pinned_ when pinned, else recent_).
    ActiveNode* prev = nullptr;
    ActiveNode* next = nullptr;
    bool enforced = false;
    bool pinned = false;

    store::Sanction Held() const;
  };
  // A use order of cache entries, least recently used first, linked
  // through the entries.
  struct UseOrder {
    ActiveNode* front = nullptr;
    ActiveNode* back = nullptr;

    void PushBack(ActiveNode* n);
    void Remove(ActiveNode* n);
    // Appends every entry of other, in its order, and empties it.
    void Take(UseOrder& other);
  };
  struct RecordedEntry {
    int64_t end_s = 0;
    int64_t id = 0;
  };
  // Heterogeneous lookup by string_view.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

  Decider(History* history, const clock::Clock& clock) : history_(history), clock_(clock) {}

  static bool InForce(const std::optional<int64_t>& until_s, int64_t now_ns);
  static std::string ExemptReason(const Exemption& e);
  ExemptAnswer ExemptedNow(const netaddr::Prefix& p, int64_t now_ns) const;
  // The earliest exemption end after now; nullopt when none.
  std::optional<int64_t> NextExemptExpiry(int64_t now_ns) const;
  void DropMemo();
  // The reason of the first address or range exemption that spares the
  // trigger: a whole one, or one limited to paths whose other lines fall
  // short of the points needed.
  std::optional<std::string> ExemptByEntries(const RuleInfo& info, const eval::Trigger& t,
                                             const netaddr::Prefix& p, int64_t now_ns) const;
  Decision DecideOnActive(const RuleInfo& info, const eval::Trigger& t, ActiveSanction& a,
                          int64_t now_ns);
  Trust Trusted(const netaddr::Prefix& p) const;
  int64_t PriorEpisodes(const std::string& value, const config::Policy& policy);

  // The cache entry of an active sanction of the value, fetched from the
  // history while the cache may be incomplete; a failing read of the
  // history is the error.
  errors::Result<ActiveSanction*> LookupActive(std::string_view key, int64_t now_ns);
  // The same, a failing read counting as none.
  ActiveSanction* LookupActiveOrNone(std::string_view key, int64_t now_ns);
  ActiveSanction EntryOf(const store::Sanction& s, int64_t span_ns);
  // The shared copy of a port list, kept while an entry uses it.
  const std::vector<uint16_t>* PortsOf(const std::vector<uint16_t>& ports);
  void Remember(std::string key, ActiveSanction e, bool pin);
  UseOrder& OrderOf(const ActiveSanction& a) { return a.pinned ? pinned_ : recent_; }
  // Makes the entry the most recently used.
  void Touch(ActiveNode& n);
  void TrimActive();
  void Erase(TextMap<ActiveSanction>::iterator it);

  // IPv6 widening.
  void NoteBanned(const netaddr::Prefix& p, int64_t start_s);
  std::optional<netaddr::Prefix> Widened(const netaddr::Prefix& p, int64_t now_ns);

  std::string key_buf_;
  TextMap<RuleInfo> rules_;
  std::vector<TrustRange> trust_;
  std::vector<TrustOrigin> trust_origins_;
  // Recently banned /64 networks by enclosing prefix, with their starts.
  std::unordered_map<netaddr::Prefix, std::unordered_map<netaddr::Prefix, int64_t>> v6_;
  int widen_bits_ = 0;
  config::Threshold widen_after_;
  std::vector<Exemption> exemptions_;
  std::vector<OriginExemption> origin_exemptions_;
  OriginLookup origin_;
  std::vector<std::string> skipped_;
  std::vector<std::string> idle_;
  History* history_;
  const clock::Clock& clock_;
  TextMap<PriorEntry> prior_cache_;
  TextMap<ActiveSanction> active_;
  // The entries of active_, least recently used first, unpinned only.
  UseOrder recent_;
  // Sanctions decided and not yet stored: never evicted. At most
  // max_active_ of them, so an outage of the state file cannot grow the
  // cache past twice its bound; later ones are cached like any other.
  UseOrder pinned_;
  int64_t pinned_count_ = 0;
  // The distinct port lists of the entries, shared by them (std::set keeps
  // its elements in place). Rebuilt from the entries when it reaches
  // kMaxPortLists, so lists no entry uses any more do not pile up.
  std::set<std::vector<uint16_t>> ports_;
  int64_t max_active_ = 0;
  int64_t misses_ = 0;
  bool complete_ = false;
  std::vector<netaddr::Prefix> self_;
  std::optional<std::unordered_map<netaddr::Prefix, ExemptAnswer>> exempt_memo_;
  std::optional<int64_t> exempt_until_s_;  // when the memo goes stale; nullopt: never
  TextMap<RecordedEntry> recorded_;
};

// Builds a decider from a loaded configuration; history may be null (the
// validate mode), the clock is the wall clock of the prior-count cache.
// The first fault stops the build.
errors::Result<std::unique_ptr<Decider>> NewDecider(const config::Config& c, History* history,
                                                    const clock::Clock& clock);

// The enclosing prefix of `bits` (1..63) of an IPv6 /64 that is not
// IPv4-mapped; nullopt for anything else.
std::optional<netaddr::Prefix> ParentOf(const netaddr::Prefix& p, int bits);

}  // namespace korvantile::sanction
