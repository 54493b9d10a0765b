/*
 * Checks each pack's name, its file name and the rules it lists, looking these up in
 * rules_by_name_, so CheckRules has to have filled that map first.
 */
#include <set>
#include <string>
#include <string_view>

#include "config/validator.h"
#include "internal/text/quote.h"

namespace korvantile::config {
namespace {

// The last element of a path: the file's own name.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void Validator::CheckPacks() {
  for (const auto& p : cfg_.packs) CheckPack(*p);
}

void Validator::CheckPack(const Pack& p) {
  const std::string q = text::Quote(p.name);
  CheckName("pack", p.file, p.line, p.name);
  // The first pack of a name keeps the map entry. A later one is reported against that file, yet
  // its own file name and rules are still checked.
  if (auto it = packs_by_name_.find(p.name); it != packs_by_name_.end()) {
    Add(p.file, p.line, "pack " + q + " is already defined in " + it->second->file);
  } else if (!p.name.empty()) {
    packs_by_name_.emplace(p.name, &p);
  }
  // For example, packs/web.yaml gives the stem "web", which must equal the pack's name.
  const std::string_view base = BaseName(p.file);
  std::string_view stem = base;
  if (stem.ends_with(".yaml")) stem.remove_suffix(5);
  if (stem.ends_with(".yml")) stem.remove_suffix(4);
  if (!p.name.empty() && stem != p.name) {
    Add(p.file, p.line,
        "pack " + q + " is in " + std::string(base) + " — the file is named after the pack (" +
            p.name + ".yaml)");
  }
  // Holds views into p.rules, which stays unchanged during the loop, so nothing is copied.
  std::set<std::string_view> seen;
  for (const std::string& rule : p.rules) {
    if (!rules_by_name_.contains(rule))
      Add(p.file, p.line,
          "pack " + q + " names rule " + text::Quote(rule) + ", which does not exist");
    if (!seen.insert(rule).second)
      Add(p.file, p.line, "pack " + q + " names rule " + text::Quote(rule) + " twice");
  }
}

}  // namespace korvantile::config
