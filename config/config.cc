/*
 * Formats and orders the faults and notes of loading, and finds the parts of a configuration that
 * cannot work together on this machine. Log inputs and parsers meet through their category, and
 * rules reach parsers by name, so the checks follow rule to parser to category to input. They only
 * read the Config and return their findings, without adding notes to it.
 */
#include "config/config.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/text/quote.h"
#include "internal/text/strings.h"

namespace korvantile::config {

std::string Note::String() const {
  if (file.empty()) return msg;
  if (line < 1) return file + ": " + msg;
  return file + ":" + std::to_string(line) + ": " + msg;
}

std::string Error::Text() const {
  if (line < 1) return file + ": " + msg;
  return file + ":" + std::to_string(line) + ": " + msg;
}

void Errors::Add(std::string file, int line, std::string msg) {
  list.push_back(Error{std::move(file), line, std::move(msg)});
}

std::string Errors::Text() const {
  std::string out;
  for (const Error& e : list) {
    if (!out.empty()) out += '\n';
    out += e.Text();
  }
  return out;
}

errors::Error Errors::AsError() const { return errors::Error(Text(), errors::Code::kInvalid); }

void Errors::Sort() {
  std::stable_sort(list.begin(), list.end(), [](const Error& a, const Error& b) {
    if (a.file != b.file) return a.file < b.file;
    return a.line < b.line;
  });
}

std::vector<std::string> Config::UnreadInputs() const {
  std::set<std::string> parser_categories;
  for (const auto& p : parsers) parser_categories.insert(p->category);
  std::vector<std::string> out;
  for (const LogInput& in : agent.log_inputs) {
    if (in.IsAttribution() || parser_categories.contains(in.category)) continue;
    out.push_back("log input " + in.Name() + " is category " + text::Quote(in.category) +
                  ", which no parser reads");
  }
  // Inputs with the same name and category give the same sentence; unique drops only neighbours,
  // so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<const Rule*> Config::IdleRules() const {
  std::unordered_set<std::string> fed;
  for (const LogInput& in : agent.log_inputs) fed.insert(in.category);
  std::unordered_map<std::string, std::string> category;  // parser name -> category
  // If two parsers share a name, emplace keeps the category of the first.
  for (const auto& p : parsers) category.emplace(p->name, p->category);
  std::vector<const Rule*> idle;
  for (const auto& rule : rules) {
    if (rule->state == "off") continue;
    bool known = false;
    bool read = false;
    for (const MatchEntry& entry : rule->match) {
      const auto it = category.find(entry.parser);
      // Entries that add no weight or name an unknown parser say nothing about whether the rule
      // can fire.
      if (entry.weight <= 0 || it == category.end()) continue;
      known = true;
      read = read || fed.contains(it->second);
    }
    // One fed parser is enough to keep a rule off the list, and a rule left without any usable
    // entry is not listed either. The pointers are borrowed from rules and do not keep the records
    // alive.
    if (known && !read) idle.push_back(rule.get());
  }
  return idle;
}

std::vector<std::string> Config::Orphans() const {
  std::set<std::string> input_categories;
  for (const LogInput& in : agent.log_inputs) input_categories.insert(in.category);

  std::vector<std::string> out = UnreadInputs();
  // Grouping gives one sentence per category: parsers b and a of an unfed category are named
  // together as "a, b", in set order.
  std::map<std::string, std::set<std::string>> idle;  // category -> parser names
  for (const auto& p : parsers) {
    if (!input_categories.contains(p->category)) idle[p->category].insert(p->name);
  }
  for (const auto& [category, names] : idle) {
    out.push_back("no log input of kind " + text::Quote(category) +
                  " on this machine — its parsers are idle: " +
                  text::Join(std::vector<std::string>(names.begin(), names.end()), ", "));
  }
  // Sorted again because the parser sentences were appended after the already sorted input ones.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace korvantile::config
