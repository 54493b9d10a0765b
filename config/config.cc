#include "config/config.h"

#include <algorithm>
#include <map>
#include <set>

#include "internal/text/quote.h"
#include "internal/text/strings.h"

namespace korvantile::config {

std::vector<std::string> Config::Orphans() const {
  std::set<std::string> parser_categories;
  for (const auto& p : parsers) parser_categories.insert(p->category);
  std::set<std::string> input_categories;
  for (const LogInput& in : agent.log_inputs) input_categories.insert(in.category);

  std::vector<std::string> out;
  for (const LogInput& in : agent.log_inputs) {
    if (in.IsAttribution() || parser_categories.contains(in.category)) continue;
    out.push_back("log input " + in.Name() + " is category " + text::Quote(in.category) +
                  ", which no parser reads");
  }
  std::map<std::string, std::set<std::string>> idle;  // category -> parser names
  for (const auto& p : parsers) {
    if (!input_categories.contains(p->category)) idle[p->category].insert(p->name);
  }
  for (const auto& [category, names] : idle) {
    out.push_back("no log input of kind " + text::Quote(category) +
                  " on this machine — its parsers are idle: " +
                  text::Join(std::vector<std::string>(names.begin(), names.end()), ", "));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace korvantile::config
