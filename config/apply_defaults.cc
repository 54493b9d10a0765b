/*
 * Fills empty settings and replaces the older spelling "test" with "detect-only". The agent goes
 * first, because the rules compare its state with "detect-only" and would miss a "test" not yet
 * replaced.
 */
#include "config/apply_defaults.h"

#include "config/tables.h"

namespace korvantile::config {
namespace {

void DefaultAgent(Agent& a) {
  if (a.mode.empty()) a.mode = "local";
  if (a.state.empty()) a.state = "on";
  if (a.level.empty()) a.level = "standard";
  if (a.state == "test") a.state = "detect-only";
}

void DefaultRules(Config& cfg) {
  for (auto& r : cfg.rules) {
    if (r->state == "test") r->state = "detect-only";
  }
  // A detect-only agent holds back its rules too: one that is "on" or unset becomes detect-only,
  // while "off" stays off. The reverse does not hold: a detect-only rule stays so under an agent
  // that is "on".
  if (cfg.agent.state == "detect-only") {
    for (auto& r : cfg.rules) {
      if (r->state.empty() || r->state == "on") r->state = "detect-only";
    }
  }
  for (auto& r : cfg.rules) {
    r->group_by = CanonicalCount(r->group_by);
    if (r->state.empty()) r->state = "on";
    if (r->category.empty()) r->category = r->dir;
  }
}

void DefaultPolicies(Config& cfg) {
  for (auto& p : cfg.policies) {
    if (p->duration_start.empty()) p->duration_start = "application";
    if (p->ports.mode.empty()) p->ports.mode = "all";
  }
}

void DefaultReports(Config& cfg) {
  for (auto& p : cfg.reports) {
    if (p->to.empty()) p->to = "abuseipdb";
    if (p->when.empty()) p->when = "always";
  }
}

}  // namespace

void ApplyDefaults(Config& cfg) {
  DefaultAgent(cfg.agent);
  DefaultRules(cfg);
  DefaultPolicies(cfg);
  DefaultReports(cfg);
}

}  // namespace korvantile::config
