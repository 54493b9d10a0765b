// Test helpers of the decider's tests: a History that answers from memory
// and counts its calls, and a builder of configurations.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/sanction/history.h"

namespace korvantile::sanction::testing {

// Spans are in nanoseconds, as config::Duration takes them, while kNowS is in seconds; a clock
// reading for that instant is therefore kNowS * kSec, which still fits an int64_t.
inline constexpr int64_t kSec = 1'000'000'000;
inline constexpr int64_t kMin = 60 * kSec;
inline constexpr int64_t kHour = 60 * kMin;
// 2026-12-16T00:00:00Z, the tests' now in Unix seconds.
inline constexpr int64_t kNowS = 1797379200;

class FakeHistory : public History {
 public:
  errors::Result<std::optional<store::Sanction>> ActiveSanctionFor(std::string_view value,
                                                                   store::Time now) override {
    // Counted before the failure check, so a call that fails is counted too.
    ++active_calls;
    if (fail_active) return errors::Fail("store: active sanction: disk I/O error");
    auto it = active.find(std::string(value));
    // An entry that is not active at now is answered like a missing one, with an empty optional
    // and no error.
    if (it == active.end() || !it->second.ActiveAt(now)) return std::optional<store::Sanction>();
    return std::optional<store::Sanction>(it->second);
  }
  errors::Result<int64_t> SanctionCountSince(std::string_view value, store::Time since) override {
    ++count_calls;
    // The cutoff is only recorded, not applied: the answer is the number in counts whatever since
    // is, so a test checks the cutoff through last_since.
    last_since = since;
    if (fail_count) return errors::Fail("store: sanction count: disk I/O error");
    auto it = counts.find(std::string(value));
    return it == counts.end() ? 0 : it->second;
  }

  std::map<std::string, store::Sanction> active;
  std::map<std::string, int64_t> counts;
  bool fail_active = false;
  bool fail_count = false;
  int active_calls = 0;
  int count_calls = 0;
  store::Time last_since{};
};

inline config::Duration D(int64_t ns) { return config::Duration{ns}; }

// A configuration built entry by entry.
struct ConfigBuilder {
  config::Config c;

  ConfigBuilder& Parser(std::string name, std::string category) {
    auto p = std::make_shared<config::Parser>();
    p->name = std::move(name);
    p->category = std::move(category);
    c.parsers.push_back(p);
    return *this;
  }
  ConfigBuilder& Input(std::string category, std::vector<uint16_t> ports) {
    config::LogInput in;
    // The path has to be built before category is moved from on the next line.
    in.path = "/var/log/" + category + ".log";
    in.category = std::move(category);
    in.ports = std::move(ports);
    c.agent.log_inputs.push_back(in);
    return *this;
  }
  // The reference stays valid as more policies are added, because the vector holds pointers and
  // growing it does not move the policy itself. Tests use it to set further fields, such as
  // tighten. Rungs are nanoseconds and keep their order.
  config::Policy& Policy(std::string name, std::vector<int64_t> rungs) {
    auto p = std::make_shared<config::Policy>();
    p->name = std::move(name);
    for (int64_t r : rungs) p->durations.items.push_back(D(r));
    c.policies.push_back(p);
    return *p;
  }
  // A rule with parsers (name, weight), a threshold, and a policy ("" none).
  config::Rule& Rule(std::string name, std::vector<std::pair<std::string, int64_t>> parsers,
                     int64_t points, std::string ban) {
    auto r = std::make_shared<config::Rule>();
    r->name = std::move(name);
    for (auto& [parser, weight] : parsers) {
      config::MatchEntry e;
      e.parser = parser;
      e.weight = weight;
      r->match.items.push_back(e);
    }
    // The one threshold has a fixed duration of 10 minutes; a test that needs another changes it
    // through the returned rule.
    r->thresholds.any.push_back(config::Threshold{points, D(10 * kMin)});
    r->ban = std::move(ban);
    c.rules.push_back(r);
    return *r;
  }
  config::TrustEntry& Trust(config::OriginKind kind, std::string value) {
    auto t = std::make_shared<config::TrustEntry>();
    t->origin = config::Origin{kind, std::move(value)};
    c.trust.push_back(t);
    return *t;
  }
  // The entry is already in the configuration when returned, with its fields at their defaults for
  // the test to fill in.
  config::Exemption& Exemption() {
    auto e = std::make_shared<config::Exemption>();
    c.exemptions.push_back(e);
    return *e;
  }
};

}  // namespace korvantile::sanction::testing
