/*
 * Checks policies and rules, and rewrites parts of the rules into the form used later.
 * CheckPolicies must run before CheckRules, because a rule's ban is looked up in
 * policies_by_name_, and the parser maps must be filled by then too. CheckRule records the rule,
 * scales its thresholds, and passes it on to the checks of its match entries, grouping, origin
 * lists and captured fields. A fault does not stop the remaining checks, so one run can report
 * several for the same rule. CheckOrigin is the step that normalises countries, AS numbers,
 * targets and path patterns in place.
 */
#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/tables.h"
#include "config/validator.h"
#include "config/values.h"
#include "internal/glob/glob.h"
#include "internal/regex/any_set.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"

namespace korvantile::config {
namespace {

using text::Quote;

bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The AS number of an entry once trimmed and its prefix removed: digits of
// at most 32 bits, not 0; written in canonical decimal so that "AS03215"
// and "3215" compare equal.
std::optional<std::string> CanonicalASN(std::string_view digits) {
  if (!IsDigits(digits)) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // The largest 32-bit number, 4294967295, has 10 digits, so a longer one is out of range.
  // Stopping here also keeps stoull from overflowing, since any 10 digits fit in 64 bits.
  if (digits.size() > 10) return std::nullopt;
  const uint64_t n = std::stoull(std::string(digits));
  if (n == 0 || n > 0xffffffffULL) return std::nullopt;
  return std::string(digits);
}

// Trims each of a rule's except_paths in place and says which are empty or
// do not compile, in list order. The patterns are compiled together
// (regex::AnySet), so a list of 100,000 costs one parse each; the set is
// given back for the evaluator. Nothing for an empty list.
template <typename Add>
std::shared_ptr<const regex::AnySet> CheckPathPatterns(std::vector<std::string>& items,
                                                       const Add& add) {
  if (items.empty()) return nullptr;
  bool any_empty = false;
  for (std::string& item : items) {
    const std::string_view trimmed = text::TrimSpace(item);
    // Trimming only removes characters, so equal sizes mean equal text. The view points into item
    // itself, so the new string is built before it is assigned.
    if (trimmed.size() != item.size()) item = std::string(trimmed);
    any_empty = any_empty || item.empty();
  }
  // The list as it stands, unless empty entries must be left out.
  std::vector<std::string> nonempty;
  if (any_empty) {
    std::copy_if(items.begin(), items.end(), std::back_inserter(nonempty),
                 [](const std::string& p) { return !p.empty(); });
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  auto set = std::make_shared<const regex::AnySet>(any_empty ? nonempty : items, opts);
  const regex::AnySet& compiled = *set;
  // Walks the list and the refusals side by side, which relies on the refusals being in ascending
  // index order. Their indexes count non-empty patterns only, so next stands still on an empty
  // entry. With "a", "" and "(", the set holds "a" and "(", the refusal has index 1, and next is 1
  // on reaching "(", the third item.
  auto refused = compiled.Refusals().begin();
  size_t next = 0;  // the next pattern to come to
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].empty()) {
      add("except_paths: an empty pattern");
      continue;
    }
    if (refused != compiled.Refusals().end() && refused->index == next) {
      add("except_paths pattern " + Quote(items[i]) + ": " + refused->error);
      ++refused;
    }
    ++next;
  }
  // The set is returned even when some patterns were refused; those have been reported through
  // add.
  return set;
}

}  // namespace

void Validator::CheckPolicies() {
  for (const auto& p : cfg_.policies) CheckPolicy(*p);
}

void Validator::CheckPolicy(const Policy& p) {
  const std::string q = Quote(p.name);
  CheckName("policy", p.file, p.line, p.name);
  if (auto it = policies_by_name_.find(p.name); it != policies_by_name_.end()) {
    Add(p.file, p.line, "policy " + q + " is already defined in " + it->second->file);
  } else if (!p.name.empty()) {
    policies_by_name_.emplace(p.name, &p);
  }
  if (p.durations.empty()) AddMissing(p.file, p.line, "policy " + q + " has no durations");
  // 0 stands for a tighten that was not set and passes. Any other value must be above 1, since
  // dividing by 1 would leave the threshold count as it was.
  if (p.tighten.value != 0 && !(p.tighten.value > 1)) {
    Add(p.file, p.line,
        "policy " + q +
            ": tighten must be above 1x (each past episode divides the threshold count by it)");
  }
  if (p.reputation) {
    if (p.reputation->above < 1 || p.reputation->above > 100) {
      Add(p.file, p.line, "policy " + q + ": reputation.above is a confidence score, 1 to 100");
    }
    if (p.reputation->duration.ns <= 0) {
      Add(p.file, p.line, "policy " + q + ": reputation needs a duration (the longer ban)");
    }
  }
  // Unlike a rule's share or alert, this has no exemption for an empty value, so the default must
  // already be filled in.
  if (!IsOneOf(kDurationStarts, p.duration_start)) {
    Add(p.file, p.line,
        "duration_start " + Quote(p.duration_start) +
            " is not one of: " + ListWords(kDurationStarts));
  }
}

void Validator::CheckRules() {
  for (const auto& r : cfg_.rules) CheckRule(*r);
}

// Answers false for a parser with no recorded groups, so callers do not add a missing-group fault
// for a parser they know nothing about. The search starts at the second entry, leaving out the one
// for the whole match.
bool Validator::LacksGroup(const std::string& parser, std::string_view group) const {
  auto it = capture_groups_.find(parser);
  if (it == capture_groups_.end()) return false;
  return std::find(it->second.begin() + 1, it->second.end(), group) == it->second.end();
}

void Validator::CheckRule(Rule& r) {
  const std::string q = Quote(r.name);
  auto add = [&](std::string msg) { Add(r.file, r.line, std::move(msg)); };
  CheckName("rule", r.file, r.line, r.name);
  // A duplicate rule is reported but does not replace the first in the map. Its remaining checks
  // still run, and its thresholds are still scaled.
  if (auto it = rules_by_name_.find(r.name); it != rules_by_name_.end()) {
    add("rule " + q + " is already defined in " + it->second->file);
  } else if (!r.name.empty()) {
    rules_by_name_.emplace(r.name, &r);
  }
  CheckMatch(r);
  if (!r.category.empty() && !IsName(r.category)) {
    add("rule " + q + ": category " + Quote(r.category) +
        " must be lower-case letters, digits and dashes");
  }
  if (!r.share.empty() && !IsOneOf(kShareWords, r.share)) add("rule " + q + ": share is yes or no");
  // Without a threshold there is nothing to scale, so effective is emptied and holds no stale
  // values. Otherwise it is derived from the thresholds as written, which stay unchanged because
  // CheckWithin scales them again for other levels.
  if (r.thresholds.IsZero()) {
    AddMissing(
        r.file, r.line,
        "rule " + q + " has no threshold (write e.g. threshold: 5/10m — five hits in ten minutes)");
    r.effective.clear();
  } else {
    r.effective = Scale(cfg_.agent.level, r.thresholds.any);
  }
  // An empty ban is allowed and means the rule names no policy.
  if (!r.ban.empty() && !policies_by_name_.contains(r.ban))
    add("rule " + q + ": ban names unknown policy " + Quote(r.ban));
  if (!r.alert.empty() && !IsOneOf(kNotifyLevels, r.alert))
    add("notify " + Quote(r.alert) + " is not one of: " + ListWords(kNotifyLevels));
  if (!IsOneOf(kRuleStates, r.state))
    add("state " + Quote(r.state) + " is not one of: " + ListWords(kRuleStates));
  CheckGroupBy(r);
  CheckOrigin(r);
  CheckRuleFields(r);
}

void Validator::CheckMatch(const Rule& r) {
  const std::string q = Quote(r.name);
  auto add = [&](std::string msg) { Add(r.file, r.line, std::move(msg)); };
  if (r.match.empty())
    AddMissing(r.file, r.line, "rule " + q + " has no match — name the parsers it scores");
  bool writes_regex = false;
  bool positive = false;
  for (const MatchEntry& m : r.match) {
    // An entry with its own regex is expected to carry a '#' in its parser name. One without it
    // was given a parser's name as well as a regex, and is not examined further.
    if (m.Inline() && m.parser.find('#') == std::string::npos) {
      add("rule " + q + ": an entry of parsers names " + Quote(m.parser) +
          " and writes a regex — one or the other");
      continue;
    }
    if (m.Inline()) {
      writes_regex = true;
    } else if (!m.prefilter.empty() || !m.prefilter_any.empty()) {
      add("rule " + q +
          ": an entry of parsers sets a prefilter without a regex — a prefilter belongs to a "
          "regex written here, or to the parser's own file");
    }
    if (m.parser.empty()) {
      add("rule " + q + " has an entry of parsers that names none");
      continue;
    }
    // At the entry's own line, where the name is written.
    if (!parsers_by_name_.contains(m.parser)) {
      Add(r.file, m.line > 0 ? m.line : r.line,
          "rule " + q + ": an entry of parsers names unknown parser " + Quote(m.parser));
    }
    // One positive entry is enough. Zero and negative weights can accompany it but could never
    // reach a threshold alone.
    if (m.weight > 0) positive = true;
  }
  if (!r.match.empty() && !positive)
    add("rule " + q + " has no positive weight — it could never fire");
  CheckWithin(r);
  if (!writes_regex && (!r.log.empty() || !r.time_field.empty() || !r.time_format.empty())) {
    add("rule " + q +
        " sets log or time fields but writes no regex in its parsers — those describe regexes "
        "written here; a named parser carries its own");
  }
}

void Validator::CheckWithin(const Rule& r) {
  if (r.thresholds.IsZero()) return;  // reported as the missing threshold
  // front() needs at least one threshold, so the IsZero return has to stay ahead of it.
  Duration shortest = r.thresholds.any.front().window;
  for (const Threshold& t : r.thresholds.any) shortest = std::min(shortest, t.window);
  for (const MatchEntry& m : r.match) {
    if (!m.within) continue;
    const std::string what = "rule " + Quote(r.name) + ": the entry of parser " + Quote(m.parser) +
                             " counts within " + FormatDuration(*m.within);
    // With thresholds 5/10m and 20/1h the shortest window is 10m: within 5m is reported here,
    // while within 10m goes on to the burst check.
    if (*m.within < shortest) {
      Add(r.file, r.line,
          what + ", shorter than every threshold window (the shortest is " +
              FormatDuration(shortest) + ") — it could never count");
      continue;
    }
    // The thresholds as written, then as the other levels scale them, since
    // a rule file may be used at any level. At level instant such an entry
    // counts nowhere by design: one point is no burst.
    for (std::string_view level : {"standard", "strict", "lenient"}) {
      const std::vector<Threshold> scaled = Scale(level, r.thresholds.any);
      // A single threshold that counts the entry is enough for a level to pass.
      if (std::ranges::any_of(scaled, [&](const Threshold& t) { return m.CountsIn(t); })) continue;
      const std::string at = level == "standard" ? "" : "at level " + std::string(level) + " ";
      Add(r.file, r.line,
          what + " in bursts only, and " + at +
              "every threshold of that window needs one point — it could never count");
      // Stops at the first level that fails, so an entry gives at most one such fault.
      break;
    }
  }
}

void Validator::CheckGroupBy(const Rule& r) {
  std::string digits;
  // The pattern's first group is ignored and the second receives the prefix length. Forms without
  // one, such as ip or country, leave digits empty and are done after this match.
  if (!RE2::FullMatch(r.group_by, CountPattern(), nullptr, &digits)) {
    Add(r.file, r.line,
        "group_by " + Quote(r.group_by) +
            " is not valid — use ip, asn, country, session, range:/24 or list:<name>");
    return;
  }
  if (digits.empty()) return;
  const int bits = std::stoi(digits);
  // The upper bound is the length of an IPv6 address, so range:/64 passes as range:/24 does, while
  // range:/7 is refused.
  if (bits < 8 || bits > 128) {
    Add(r.file, r.line, "group_by range prefix /" + digits + " is out of range (8–128)");
  }
}

void Validator::CheckRuleFields(const Rule& r) {
  const std::string q = Quote(r.name);
  auto add = [&](std::string msg) { Add(r.file, r.line, std::move(msg)); };
  // Both forms are computed from the address, so a parser without an "ip" group yields hits that
  // belong to no group.
  if (r.group_by == "ip" || r.group_by.starts_with("range:/")) {
    for (const MatchEntry& m : r.match) {
      if (LacksGroup(m.parser, "ip")) {
        add("rule " + q + ": parser " + Quote(m.parser) +
            " has no (?P<ip>…) capture group — its hits can never be grouped by address");
      }
    }
  }
  for (const MatchEntry& m : r.match) {
    if (m.weight_field.empty()) continue;
    if (m.weight_field == "target") {
      add("rule " + q +
          ": weight_field cannot be \"target\" — it is stamped by the log input, not read from "
          "the line");
      continue;
    }
    if (LacksGroup(m.parser, m.weight_field)) {
      add("rule " + q + ": parser " + Quote(m.parser) + " has no (?P<" + m.weight_field +
          ">…) capture group — weight_field would always fall back to weight");
    }
  }
  if (r.distinct.empty()) return;
  for (const MatchEntry& m : r.match) {
    // One negative entry is enough to report the rule, so the loop stops there and does not repeat
    // the fault.
    if (m.weight < 0) {
      add("rule " + q +
          " combines distinct with a negative weight — a distinct count has nothing to subtract "
          "from");
      break;
    }
  }
  // "target" is valid for distinct although weight_field refuses it: it comes from the log input,
  // so no parser needs a capture group for it.
  if (r.distinct == "target") return;
  for (const MatchEntry& m : r.match) {
    if (LacksGroup(m.parser, r.distinct)) {
      add("rule " + q + ": parser " + Quote(m.parser) + " has no (?P<" + r.distinct +
          ">…) capture group — distinct can never count its hits");
    }
  }
}

void Validator::CheckOrigin(Rule& r) {
  const std::string lead = "rule " + Quote(r.name) + ": ";
  auto add = [&](std::string msg) { Add(r.file, r.line, lead + msg); };
  // Having both lists is a fault, but both are still normalised and checked below, so their other
  // mistakes show up in the same run.
  if (!r.countries.items.empty() && !r.except_countries.items.empty())
    add("countries and except_countries — one or the other");
  if (!r.asns.items.empty() && !r.except_asns.items.empty())
    add("asns and except_asns — one or the other");
  for (Words* list : {&r.countries, &r.except_countries}) {
    for (std::string& c : list->items) {
      std::string code = text::ToUpperASCII(text::TrimSpace(c));
      // Checks the shape only: " fr " becomes "FR" and passes, "FRA" does not, and two letters
      // that belong to no country are accepted.
      if (!RE2::FullMatch(code, "[A-Z]{2}"))
        add("country " + Quote(c) + " is not a two-letter ISO code (FR, DE, US…)");
      // Stored after the fault is added, so that the message quotes the entry as it was written. A
      // code that failed is stored too.
      c = std::move(code);
    }
  }
  for (Words* list : {&r.asns, &r.except_asns}) {
    for (std::string& a : list->items) {
      std::string_view rest = text::TrimSpace(a);
      if (rest.starts_with("AS")) rest.remove_prefix(2);
      if (rest.starts_with("as")) rest.remove_prefix(2);
      // "AS03215" loses its prefix, then its leading zero, and is stored as "3215". A number that
      // is refused keeps the text left after the prefix.
      std::optional<std::string> number = CanonicalASN(rest);
      if (!number) add("ASN " + Quote(a) + " is not a number (12322, or AS12322)");
      a = number ? std::move(*number) : std::string(rest);
    }
  }
  if (!r.targets.items.empty() && !r.except_targets.items.empty())
    add("targets and except_targets — one or the other");
  r.except_paths_compiled = CheckPathPatterns(r.except_paths.items, add);
  for (Words* list : {&r.targets, &r.except_targets}) {
    for (std::string& t : list->items) {
      std::string pattern = text::ToLowerASCII(text::TrimSpace(t));
      if (pattern.empty() || pattern.find_first_of(" \t/") != std::string::npos) {
        add("target " + Quote(t) +
            " is not a name or a pattern (shop.example.org, *.example.org, cloud.*)");
      } else if (auto st = glob::Validate(pattern); !st) {
        add("target pattern " + Quote(pattern) + ": " + st.error().message());
      }
      t = std::move(pattern);
    }
  }
}

}  // namespace korvantile::config
