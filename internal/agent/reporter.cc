/*
 * Composes report comments and category ids from the configured presets. New reads each preset
 * into a template, then gives each rule that names a known preset its own copy. Compose works from
 * a rule's copy and a trigger's events, ComposeManual from a preset and stored evidence lines;
 * both return an empty Composed when there is nothing to report.
 */
#include "internal/agent/reporter.h"

#include "internal/text/quote.h"

namespace korvantile::agent {
namespace {

// The preset a rule uses when it names none; its texts carry the rule's name.
constexpr std::string_view kDefaultPreset = "default";
constexpr std::string_view kRepeatOnly = "repeat-only";

errors::Result<report::Template> TemplateOf(const config::ReportPreset& p) {
  report::Template t;
  t.name = p.name;
  for (const std::string& c : p.categories) {
    auto parsed = report::ParseCategory(c);
    if (!parsed) {
      // One unreadable category fails the whole preset, and with it New; the message names the
      // preset.
      return errors::FailWrap(std::move(parsed.error()), "report preset " + text::Quote(p.name));
    }
    t.categories.push_back(*parsed);
  }
  t.says = p.says;
  t.brief = p.brief;
  t.include = p.include;
  return t;
}

}  // namespace

errors::Result<std::unique_ptr<const Reporter>> Reporter::New(const config::Config& c) {
  std::unique_ptr<Reporter> r(new Reporter());
  for (const auto& preset : c.reports) {
    auto t = TemplateOf(*preset);
    if (!t) return std::unexpected(std::move(t.error()));
    r->presets_.insert_or_assign(preset->name, std::move(*t));
    if (preset->when == kRepeatOnly) r->repeat_only_.insert(preset->name);
  }
  for (const auto& rule : c.rules) {
    const std::string name = rule->ReportName();
    auto preset = r->presets_.find(name);
    // A rule whose preset is not configured gets no entry, so Compose returns nothing for it.
    if (preset == r->presets_.end()) continue;
    report::Template t = preset->second;
    // The prefix goes on the rule's copy, so ComposeManual still sees the preset's plain text. For
    // rule "ssh-auth", "tried root" becomes "ssh-auth: tried root"; an empty brief stays empty.
    if (name == kDefaultPreset) {
      t.says = rule->name + ": " + t.says;
      if (!t.brief.empty()) t.brief = rule->name + ": " + t.brief;
    }
    r->by_rule_.insert_or_assign(rule->name, std::move(t));
    // Compose looks up the rule's name, not the preset's, so the mark is carried over.
    if (r->repeat_only_.contains(name)) r->repeat_only_.insert(rule->name);
  }
  // No presets is a success with a null pointer, which callers must check for.
  if (r->by_rule_.empty() && r->presets_.empty()) return nullptr;
  return std::unique_ptr<const Reporter>(std::move(r));
}

Composed Reporter::Compose(const eval::Trigger& t, bool escalated) const {
  auto it = by_rule_.find(t.rule);
  if (it == by_rule_.end()) return {};
  // A repeat-only rule composes nothing until the ban is an escalated one.
  if (!escalated && repeat_only_.contains(t.rule)) return {};
  const report::Template& tpl = it->second;
  std::vector<report::Fact> facts;
  // Facts are grouped by field in the template's order: fields a, b over two events give a1, a2,
  // b1, b2. Empty values are skipped, repeated ones kept.
  for (const std::string& name : tpl.include) {
    for (const eval::Event& ev : t.evidence) {
      std::string_view v = ev.fields.Get(name);
      if (!v.empty()) facts.push_back({name, std::string(v)});
    }
  }
  return {tpl.Compose(facts), report::IDs(tpl.categories)};
}

// The repeat-only mark is not consulted here: a preset named by hand applies at once.
Composed Reporter::ComposeManual(std::string_view preset,
                                 const std::vector<store::EvidenceLine>& lines) const {
  if (preset.empty()) return {};
  auto it = presets_.find(std::string(preset));
  if (it == presets_.end()) return {};
  const report::Template& tpl = it->second;
  std::vector<report::Fact> facts;
  for (const std::string& name : tpl.include) {
    for (const store::EvidenceLine& line : lines) {
      auto f = line.fields.find(name);
      if (f != line.fields.end() && !f->second.empty()) facts.push_back({name, f->second});
    }
  }
  return {tpl.Compose(facts), report::IDs(tpl.categories)};
}

errors::Result<std::vector<report::Category>> ParseCategories(std::string_view text) {
  return report::ParseCategoryList(text);
}

}  // namespace korvantile::agent
