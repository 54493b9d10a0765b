// Reporter composes the abuse report of a ban at the moment the ban is
// decided: the comment (from the report preset's template and the fields of
// the lines behind the ban) and the categories as their numbers joined by
// ",". The trigger handler stores both with the ban; the report sender later
// sends what is stored, so a later change of presets never rewrites them.
//
// Built from one configuration: every report preset becomes a template; each
// rule takes the template of its preset (its `report` key, or "default"). A
// rule on the "default" preset has its rule name and ": " put before the
// preset's says (always) and brief (when not empty), so that one shared
// preset still tells the rules apart. A preset whose `when` is "repeat-only"
// reports an offender only from its second sanction within the policy's
// memory. A rule whose preset does not exist composes nothing.
//
// New gives no composer (null, no error) when the configuration has no
// report presets; callers treat a null composer as one that composes
// nothing.
//
// Immutable once built: safe to read from any thread; a configuration swap
// replaces the whole composer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "internal/errors/error.h"
#include "internal/eval/trigger.h"
#include "internal/store/evidence_line.h"
#include "report/category.h"
#include "report/template.h"

namespace korvantile::agent {

// What one composition gives; both empty when nothing is to be reported.
struct Composed {
  std::string comment;
  std::string categories;  // "18,22"
  friend bool operator==(const Composed&, const Composed&) = default;
};

class Reporter {
 public:
  // The composer of the configuration, or null when it has no report
  // presets. Fault: "report preset %q: <the category's fault>".
  static errors::Result<std::unique_ptr<const Reporter>> New(const config::Config& c);

  // The report of the ban a trigger causes; escalated: the offender had
  // earlier sanctions within the policy's memory.
  Composed Compose(const eval::Trigger& t, bool escalated) const;
  // The report of a manual ban order from its preset's name and its lines;
  // nothing when the name is empty or names no preset.
  Composed ComposeManual(std::string_view preset,
                         const std::vector<store::EvidenceLine>& lines) const;

  // How many rules have a template.
  size_t Rules() const { return by_rule_.size(); }

 private:
  Reporter() = default;

  std::unordered_map<std::string, report::Template> by_rule_;
  std::unordered_map<std::string, report::Template> presets_;
  // Presets whose when is "repeat-only", and the rules that use them.
  std::unordered_set<std::string> repeat_only_;
};

// The categories of a stored list ("18,22"; empty pieces skipped), each a
// name or a number; "no categories" for an empty text, else the first
// category's fault unchanged.
errors::Result<std::vector<report::Category>> ParseCategories(std::string_view text);

}  // namespace korvantile::agent
