/*
 * Builds environment lists as vectors of strings that own their text, so a list stays valid when
 * environ changes later.
 */
#include "internal/proc/environment.h"

#include <algorithm>

extern char** environ;

namespace korvantile::proc {

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> MinimalEnvironment() {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
}

std::vector<std::string> WithVariable(std::vector<std::string> env, std::string_view name,
                                      std::string_view value) {
  // An entry goes only when '=' directly follows the name: for LC_ALL, "LC_ALL=" goes, while
  // "LC_ALLX=1" (X at index 6) and a bare "LC_ALL" stay.
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
  return env;
}

}  // namespace korvantile::proc
