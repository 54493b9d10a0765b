// Test helpers: rules written in a few words and events made from lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/entities.h"
#include "internal/eval/event.h"
#include "internal/parse/engine.h"

namespace korvantile::eval::testing {

inline constexpr int64_t kSec = 1'000'000'000;
// 2026-12-15 00:00:00 UTC: a base for line times.
inline constexpr int64_t kBase = 1797292800 * kSec;

// A rule counting lines of the given parsers, each "name" or "name:weight".
inline std::shared_ptr<config::Rule> MakeRule(std::string name, std::vector<std::string> thresholds,
                                              std::vector<std::string> parsers,
                                              std::string count = "ip") {
  auto r = std::make_shared<config::Rule>();
  r->name = std::move(name);
  r->state = "on";
  r->group_by = std::move(count);
  for (const std::string& t : thresholds) r->thresholds.any.push_back(*config::ParseThreshold(t));
  for (const std::string& p : parsers) {
    config::MatchEntry m;
    const size_t colon = p.find(':');
    m.parser = p.substr(0, colon);
    m.weight = colon == std::string::npos ? 1 : std::stoll(p.substr(colon + 1));
    r->match.items.push_back(m);
  }
  return r;
}

// Lines read "<anything> from IP [user U] [path P] [target T] [weight N]".
class Lines {
 public:
  Lines() {
    config::Parser p;
    p.category = "auth";
    p.pattern = R"(from (?P<ip>\S+)(?: user (?P<user>\S+))?(?: path (?P<path>\S+))?)"
                R"((?: target (?P<target>\S+))?(?: weight (?P<w>\S+))?)";
    for (const char* name : {"fail", "ok", "other"}) {
      p.name = name;
      parsers_.push_back(p);
    }
    engine_ = std::make_unique<parse::Engine>(std::move(*parse::Engine::New(parsers_)));
  }

  // An event of parser `parser` at base + seconds.
  Event At(double seconds, std::string_view parser, const std::string& rest) {
    Event ev;
    ev.unix_nanos = kBase + static_cast<int64_t>(seconds * kSec);
    ev.seq = ++seq_;
    ev.parser = std::string(parser);
    ev.raw = std::string(parser) + " from " + rest;
    auto f = engine_->FieldsOf(parser, ev.raw);
    if (f) ev.fields = *f;
    return ev;
  }

  parse::Engine& engine() { return *engine_; }

 private:
  std::vector<config::Parser> parsers_;
  std::unique_ptr<parse::Engine> engine_;
  uint64_t seq_ = 0;
};

}  // namespace korvantile::eval::testing
