/*
 * Builds a Decider from the configuration and answers the questions around a ban: who is exempt,
 * how far an origin is trusted and how many points a key needs. NewDecider ties each banning rule
 * to its policy, ports and weights and stops at the first invalid entry, while settings that
 * cannot take full effect become notes. Country and AS entries do nothing until SetOrigin installs
 * a lookup. Exempted remembers the answers of ExemptedNow, so the methods here that change
 * exemptions, own addresses or the lookup also drop that memo. CountScale combines Trusted with
 * the earlier bans from PriorEpisodes.
 */
#include "internal/sanction/decider.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "internal/glob/glob.h"
#include "internal/netaddr/routable.h"
#include "internal/sanction/time_math.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::sanction {
namespace {

using errors::Fail;

// SetOrigin finds the notes to remove by searching for the first words of this text, so the two
// must be changed together.
constexpr std::string_view kNeedsGeo =
    "needs the geo databases (pulled from the controller, or agent.yaml geoip:) — inactive until "
    "they are here";

std::optional<uint32_t> ParseU32(std::string_view digits) {
  uint32_t v = 0;
  if (digits.empty()) return std::nullopt;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops quietly at the first character that is not a digit, so the end pointer must
  // be checked to refuse "12x". A value above 32 bits, such as 4294967296, sets the error code.
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Keeps the multiplier twice: Trusted compares the plain value to find the strictest entry, and
// CountScale computes with the factor.
Trust TrustOf(const config::Multiplier& require, const config::Duration& max_ban) {
  Trust t;
  t.require = require.value;
  t.require_factor = Factor::FromDouble(require.value);
  t.max_ban_ns = max_ban.ns;
  return t;
}

// The ports a ban of `rule` under `policy` covers; notes for Skipped/Idle.
struct PortsResult {
  // Once in a rule's info, an empty list means all ports.
  std::vector<uint16_t> ports;
  bool service = false;
  // Set when a log input of a matched category exists, even if it declares no ports.
  bool fed = false;
  std::vector<std::string> categories;
};

PortsResult PortsOf(const config::Config& c, const config::Rule& rule, const config::Policy& policy,
                    const std::unordered_map<std::string, const config::Parser*>& parsers) {
  PortsResult r;
  if (policy.ports.mode == "list") {
    r.ports = policy.ports.list;
    return r;
  }
  if (policy.ports.mode != "service") return r;
  r.service = true;
  for (const auto& entry : rule.match) {
    // An entry without a positive weight adds no ports to the ban.
    if (entry.weight <= 0) continue;
    auto it = parsers.find(entry.parser);
    if (it == parsers.end()) continue;
    const std::string& category = it->second->category;
    if (std::find(r.categories.begin(), r.categories.end(), category) == r.categories.end()) {
      r.categories.push_back(category);
    }
    for (const auto& input : c.agent.log_inputs) {
      if (input.category != category) continue;
      r.fed = true;
      for (uint16_t port : input.ports) {
        // Keeps the first occurrence and the order of the inputs: mail inputs with 25, 587 and
        // 587, 465 give 25, 587, 465.
        if (std::find(r.ports.begin(), r.ports.end(), port) == r.ports.end()) {
          r.ports.push_back(port);
        }
      }
    }
  }
  return r;
}

// The outer result fails on an unreadable time; an empty inner value means the exemption has no
// end.
errors::Result<std::optional<int64_t>> ExemptionEnd(const config::Exemption& e) {
  if (e.until.empty()) return std::optional<int64_t>();
  auto s = timefmt::ParseRFC3339Seconds(e.until);
  if (!s) {
    return Fail("exemption " + e.ip + e.range + ": until " + text::Quote(e.until) +
                    " is not an RFC3339 time",
                errors::Code::kInvalid);
  }
  return std::optional<int64_t>(*s);
}

// The first `n` code points of a UTF-8 text, and whether it held more.
std::pair<std::string_view, bool> FirstCodePoints(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // Reached only at the first byte of a code point, so the cut never splits a character. For
    // "añb" and n = 2 it stops at byte 3 and returns "añ" with true; a text of exactly n code
    // points returns false.
    if (count == n) return {s.substr(0, i), true};
    ++count;
  }
  return {s, false};
}

}  // namespace

errors::Result<netaddr::Prefix> ParseGroup(std::string_view key) {
  if (auto p = netaddr::Prefix::Parse(key)) return *p;
  if (auto a = netaddr::Addr::Parse(key)) return netaddr::Prefix::Make(*a, a->BitLen());
  return Fail("neither an address nor a range", errors::Code::kInvalid);
}

bool PathExempt(const std::vector<std::string>& patterns, std::string_view path) {
  // A line without a path is never spared by a path-limited exemption, so it counts toward the
  // ban.
  if (path.empty()) return false;
  for (const auto& pattern : patterns) {
    auto m = glob::Match(pattern, path);
    if (m && *m) return true;
  }
  return false;
}

// A null history is accepted: the configuration is still checked in full, but Decide then fails
// once it needs the history, and CountScale does not tighten.
errors::Result<std::unique_ptr<Decider>> NewDecider(const config::Config& c, History* history,
                                                    const clock::Clock& clock) {
  std::unique_ptr<Decider> d(new Decider(history, clock));
  std::unordered_map<std::string, const config::Parser*> parsers;
  for (const auto& p : c.parsers) parsers[p->name] = p.get();
  std::unordered_map<std::string, std::shared_ptr<const config::Policy>> policies;
  for (const auto& p : c.policies) policies[p->name] = p;

  for (const auto& rule : c.rules) {
    if (rule->ban.empty()) continue;
    auto pol = policies.find(rule->ban);
    if (pol == policies.end()) {
      return Fail("rule " + rule->name + ": unknown policy " + text::Quote(rule->ban),
                  errors::Code::kInvalid);
    }
    Decider::RuleInfo info;
    // Shares ownership of the policy, so the rule's info stays usable after the configuration is
    // gone.
    info.policy = pol->second;
    info.tighten = Factor::FromDouble(pol->second->tighten.value);
    // ExemptByEntries falls back to this count when a trigger carries no threshold points. The
    // effective thresholds come before the configured ones.
    if (!rule->effective.empty()) {
      info.count = rule->effective.front().points;
    } else if (!rule->thresholds.any.empty()) {
      info.count = rule->thresholds.any.front().points;
    }
    // If a rule lists a parser twice, the last weight holds.
    for (const auto& entry : rule->match) info.weights[entry.parser] = entry.weight;
    PortsResult ports = PortsOf(c, *rule, *pol->second, parsers);
    // An empty list has two causes here. Either an input feeds the rule but declares no ports,
    // which is reported because the ban then covers all of them, or no input of its categories
    // exists and the rule is listed as idle.
    if (ports.service && ports.ports.empty()) {
      if (ports.fed) {
        std::sort(ports.categories.begin(), ports.categories.end());
        d->skipped_.push_back("rule " + rule->name + ": policy " + pol->second->name +
                              " bans the service's ports, but the " +
                              text::Join(ports.categories, "/") +
                              " log input of this machine declares none — banning all ports "
                              "(agent.yaml, logs: [{path, log, ports: [...]}])");
      } else {
        d->idle_.push_back(rule->name);
      }
    }
    info.ports = std::move(ports.ports);
    d->rules_[rule->name] = std::move(info);
  }

  const config::Fleet& fleet = c.fleet;
  // Other settings leave widening off. A threshold of 1 is refused too, since the first ban alone
  // would already reach it.
  if ((fleet.ipv6_widen_to == 56 || fleet.ipv6_widen_to == 48) &&
      fleet.ipv6_widen_after.points > 1 && fleet.ipv6_widen_after.window.ns > 0) {
    d->widen_bits_ = fleet.ipv6_widen_to;
    d->widen_after_ = fleet.ipv6_widen_after;
  }

  for (const auto& t : c.trust) {
    const std::string& value = t->origin.value;
    switch (t->origin.kind) {
      case config::OriginKind::kRange: {
        auto p = netaddr::Prefix::Parse(value);
        if (!p) return errors::FailWrap(p.error(), "trust " + value);
        d->trust_.push_back({*p, TrustOf(t->require, t->max_ban), t->range_ban});
        break;
      }
      case config::OriginKind::kCountry:
        d->trust_origins_.push_back({value, 0, TrustOf(t->require, t->max_ban), t->range_ban});
        d->skipped_.push_back("trust " + value + ": " + std::string(kNeedsGeo));
        break;
      case config::OriginKind::kAsn: {
        std::string_view digits = value;
        if (digits.starts_with("AS")) digits.remove_prefix(2);
        // The prefix is optional: "AS64500" and "64500" both give 64500.
        auto n = ParseU32(digits);
        if (!n) {
          return Fail(
              "trust " + value + ": " + text::Quote(std::string(digits)) + " is not an AS number",
              errors::Code::kInvalid);
        }
        d->trust_origins_.push_back({"", *n, TrustOf(t->require, t->max_ban), t->range_ban});
        d->skipped_.push_back("trust " + value + ": " + std::string(kNeedsGeo));
        break;
      }
      default:
        return Fail("trust " + value + ": an origin is a country, an AS or a range",
                    errors::Code::kInvalid);
    }
  }

  for (const auto& e : c.exemptions) {
    auto until = ExemptionEnd(*e);
    if (!until) return std::unexpected(until.error());
    // An address or range takes precedence over AS and country in the same entry, and the address
    // over the range.
    if (!e->ip.empty() || !e->range.empty()) {
      netaddr::Prefix prefix;
      if (!e->ip.empty()) {
        auto a = netaddr::Addr::Parse(e->ip);
        if (!a) return errors::FailWrap(a.error(), "exemption " + e->ip);
        prefix = netaddr::Prefix::Make(*a, a->BitLen());
      } else {
        auto p = netaddr::Prefix::Parse(e->range);
        if (!p) return errors::FailWrap(p.error(), "exemption " + e->range);
        prefix = *p;
      }
      d->exemptions_.push_back({*until, prefix, e->only_paths, e->note});
      continue;
    }
    Decider::OriginExemption oe{*until, "", 0, e->note};
    if (!e->asn.empty()) {
      std::string_view digits = e->asn;
      if (digits.size() >= 2 && (digits[0] == 'A' || digits[0] == 'a') &&
          (digits[1] == 'S' || digits[1] == 's')) {
        digits.remove_prefix(2);
      }
      auto n = ParseU32(digits);
      if (!n) {
        return Fail("exemption asn " + text::Quote(e->asn) + ": not a number",
                    errors::Code::kInvalid);
      }
      oe.asn = *n;
    } else {
      // Stored in upper case because OriginExempt compares it exactly with the country the lookup
      // returns.
      oe.country = text::ToUpperASCII(e->country);
    }
    d->origin_exemptions_.push_back(std::move(oe));
  }
  for (const auto& oe : d->origin_exemptions_) {
    const std::string what = oe.country.empty() ? "AS" + std::to_string(oe.asn) : oe.country;
    d->skipped_.push_back("exemption " + what + ": " + std::string(kNeedsGeo));
  }
  return d;
}

// Memoised answers were given without this lookup, so they must go. An empty lookup keeps the geo
// notes, because the country and AS entries are still inactive.
void Decider::SetOrigin(OriginLookup origin) {
  origin_ = std::move(origin);
  DropMemo();
  if (!origin_) return;
  std::erase_if(skipped_, [](const std::string& s) {
    return s.find("needs the geo databases") != std::string::npos;
  });
}

// Adds to the addresses already known instead of replacing them. They are stored unmapped, so an
// IPv4 address given in IPv6 form overlaps plain IPv4 groups.
void Decider::ExemptSelf(const std::vector<netaddr::Addr>& addrs) {
  DropMemo();
  for (const auto& a : addrs) {
    if (!a.IsValid()) continue;
    const netaddr::Addr u = a.Unmap();
    self_.push_back(netaddr::Prefix::Make(u, u.BitLen()));
  }
}

// No end means in force for good; an end exactly at now is already over.
bool Decider::InForce(const std::optional<int64_t>& until_s, int64_t now_ns) {
  return !until_s || SecondAfter(*until_s, now_ns);
}

std::string Decider::ExemptReason(const Exemption& e) {
  const std::string prefix = e.prefix.ToString();
  if (e.note.empty()) return "exemption " + prefix;
  // Cuts by code points, not bytes, so a long note in any script stays valid UTF-8 in the reason.
  auto [head, cut] = FirstCodePoints(e.note, 60);
  return "exemption " + prefix + " (" + std::string(head) + (cut ? "…" : "") + ")";
}

ExemptAnswer Decider::OriginExempt(const netaddr::Addr& a, int64_t now_ns) const {
  // Leaves before the lookup when no entry could match.
  if (!origin_ || origin_exemptions_.empty()) return {};
  const Origin o = origin_(a.Unmap());
  for (const auto& e : origin_exemptions_) {
    if (!InForce(e.until_s, now_ns)) continue;
    // An entry holds either a country or an AS number. The checks for empty and 0 keep its unused
    // half from matching an address whose origin is unknown.
    const bool match =
        (!e.country.empty() && e.country == o.country) || (e.asn != 0 && e.asn == o.asn);
    if (!match) continue;
    std::string reason = "exempt: ";
    reason += e.asn != 0 ? "AS" + std::to_string(e.asn) : "country " + e.country;
    if (!e.note.empty()) reason += " — " + e.note;
    return {std::move(reason), true};
  }
  return {};
}

// Answers for a prefix alone, without rule or evidence, and the first match supplies the reason.
// Unlike Exempted it reads and writes no memo.
ExemptAnswer Decider::ExemptedNow(const netaddr::Prefix& p, int64_t now_ns) const {
  const netaddr::Addr a = p.addr().Unmap();
  if (a.IsLoopback() || a.IsUnspecified()) {
    return {"loopback is the machine itself, never an offender", true};
  }
  // A range that reaches into multicast or loopback space, or from outside
  // into a private network, is never one offender (128.0.0.0/1 begins with
  // a public address and holds both).
  if (!netaddr::IsOneNetwork(p)) {
    return {"a range over private, loopback or multicast space is never one offender", true};
  }
  for (const auto& s : self_) {
    if (s.Overlaps(p)) return {"the machine's own address is never an offender", true};
  }
  for (const auto& e : exemptions_) {
    if (InForce(e.until_s, now_ns) && e.prefix.Overlaps(p)) return {ExemptReason(e), true};
  }
  if (ExemptAnswer o = OriginExempt(p.addr(), now_ns); o.exempt) return o;
  return {};
}

std::optional<int64_t> Decider::NextExemptExpiry(int64_t now_ns) const {
  std::optional<int64_t> next;
  auto consider = [&](const std::optional<int64_t>& until) {
    // Ends already past are skipped; they can change no answer any more and would make a fresh
    // memo look outdated at once.
    if (until && SecondAfter(*until, now_ns) && (!next || *until < *next)) next = until;
  };
  for (const auto& e : exemptions_) consider(e.until_s);
  for (const auto& e : origin_exemptions_) consider(e.until_s);
  return next;
}

void Decider::DropMemo() {
  exempt_memo_.reset();
  exempt_until_s_.reset();
}

ExemptAnswer Decider::Exempted(const netaddr::Prefix& p, int64_t now_ns) {
  if (exempt_memo_) {
    // The memo lives until the earliest end among the exemptions in force when it was started.
    // From that second on an "exempt" answer may be stale, so the whole memo goes rather than
    // single entries.
    if (exempt_until_s_ && !SecondAfter(*exempt_until_s_, now_ns)) {
      DropMemo();
    } else if (auto it = exempt_memo_->find(p); it != exempt_memo_->end()) {
      return it->second;
    }
  }
  ExemptAnswer answer = ExemptedNow(p, now_ns);
  if (!exempt_memo_) {
    exempt_memo_.emplace();
    exempt_memo_->reserve(1024);
    // Worked out once per memo. This holds only because Exempt, which can add an earlier end,
    // drops the memo.
    exempt_until_s_ = NextExemptExpiry(now_ns);
  }
  if (exempt_memo_->size() < kExemptMemoMax) {
    exempt_memo_->emplace(p, answer);
  } else {
    // A full memo is emptied instead of evicting one entry. This answer is not kept, and the next
    // call starts a new memo.
    DropMemo();
  }
  return answer;
}

std::vector<netaddr::Prefix> Decider::ExemptPrefixes(int64_t now_ns) const {
  std::vector<netaddr::Prefix> out = self_;
  for (const auto& e : exemptions_) {
    if (InForce(e.until_s, now_ns)) out.push_back(e.prefix);
  }
  return out;
}

void Decider::Exempt(const netaddr::Prefix& p, std::optional<int64_t> until_s, std::string note) {
  exemptions_.push_back({until_s, p, {}, std::move(note)});
  DropMemo();
}

// Counts address, range, country and AS entries, but not the machine's own addresses.
int64_t Decider::ExemptionsInForce(int64_t now_ns) const {
  const auto in_force = [now_ns](const auto& e) { return InForce(e.until_s, now_ns); };
  return std::count_if(exemptions_.begin(), exemptions_.end(), in_force) +
         std::count_if(origin_exemptions_.begin(), origin_exemptions_.end(), in_force);
}

// Merges all matching entries to the strictest result for the ban and the count: the highest
// require, the shortest cap above 0, and no range bans if one entry says "never". Caps of 30m and
// 0 give 30m, since 0 means no cap.
Trust Decider::Trusted(const netaddr::Prefix& p) const {
  Trust out;
  auto merge = [&out](const Trust& t, const std::string& range_ban) {
    if (t.require > out.require) {
      out.require = t.require;
      out.require_factor = t.require_factor;
    }
    if (range_ban == "never") out.never = true;
    if (t.max_ban_ns > 0 && (out.max_ban_ns == 0 || out.max_ban_ns > t.max_ban_ns)) {
      out.max_ban_ns = t.max_ban_ns;
    }
  };
  for (const auto& t : trust_) {
    if (t.prefix.Overlaps(p)) merge(t.trust, t.range_ban);
  }
  if (origin_ && !trust_origins_.empty()) {
    const Origin o = origin_(p.addr());
    for (const auto& t : trust_origins_) {
      // An unset half of an entry matches anything, so a country entry ignores the AS number and
      // an AS entry ignores the country.
      if ((t.asn == 0 || t.asn == o.asn) &&
          (t.country.empty() || text::ToUpperASCII(t.country) == text::ToUpperASCII(o.country))) {
        merge(t.trust, t.range_ban);
      }
    }
  }
  return out;
}

// Trust is applied first and earlier bans then tighten its result. A key that is neither an
// address nor a range, such as a session name, keeps its points unchanged.
int64_t Decider::CountScale(std::string_view rule, std::string_view key, int64_t points) {
  auto it = rules_.find(rule);
  const bool tightens =
      it != rules_.end() && it->second.tighten.AboveOne() && history_ != nullptr;
  // Without trust to weigh nor a tightening rule, the key need not be read:
  // this runs for every line a rule counts.
  if (!tightens && trust_.empty() && (trust_origins_.empty() || !origin_)) return points;
  auto p = ParseGroup(key);
  if (!p) return points;
  int64_t c = points;
  const Trust trust = Trusted(*p);
  // Rounds up and never goes below 1, so a rule cannot trigger on nothing.
  if (trust.require > 0) c = std::max<int64_t>(1, trust.require_factor.MulCeil(c));
  if (it == rules_.end()) return c;
  const RuleInfo& info = it->second;
  if (tightens) {
    const int64_t n = PriorEpisodes(p->ToString(), *info.policy);
    if (n > 0) {
      // Divides by the tightening factor once per earlier ban: 10 points with factor 2 become 5
      // after one ban. The result is used only if it lowers the count, and stays at 1 or more.
      const int64_t d = info.tighten.DivPowCeil(c, n);
      return d < c ? std::max<int64_t>(1, d) : c;
    }
  }
  return c;
}

// Needs a history; CountScale calls it only when there is one. The cache spares a read for each
// counted line, and Decide fills the same cache when it decides a ban.
int64_t Decider::PriorEpisodes(const std::string& value, const config::Policy& policy) {
  const int64_t now = clock_.NowUnixNanos();
  if (auto it = prior_cache_.find(value); it != prior_cache_.end() && it->second.until_ns > now) {
    return it->second.n;
  }
  // Rounded up to a whole second, so a ban that started before the decay window is not counted.
  const int64_t since = policy.decay.ns > 0 ? CeilSeconds(SubNanos(now, policy.decay.ns)) : 0;
  auto n = history_->SanctionCountSince(value, store::FromUnixSeconds(since));
  // A failed read counts as no earlier bans and is not cached, so the next line asks again. Here
  // an error only leaves the count untightened, whereas Decide returns it.
  if (!n) return 0;
  if (prior_cache_.size() >= kPriorCacheMax) prior_cache_.clear();
  prior_cache_[value] = PriorEntry{*n, now + kPriorCacheTTL};
  return *n;
}

// Drops only the cached count; the next PriorEpisodes call reads the history again.
void Decider::Forgive(std::string_view value) {
  if (auto it = prior_cache_.find(value); it != prior_cache_.end()) prior_cache_.erase(it);
}

}  // namespace korvantile::sanction
