// Abuse categories a report may carry: the 23 that the AbuseIPDB service
// defines, each under its fixed number, with the system's own lower-case
// name and a one-line description. Operators name them by name or number in
// report presets; the reporting client sends their numbers.
//
// The table is a constant; every function here is safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::report {

struct Category {
  int id = 0;             // 1 to 23, the service's number
  std::string_view name;  // e.g. "brute-force"
  std::string_view what;  // one line
  friend bool operator==(const Category&, const Category&) = default;
};

// The whole table, by id.
std::span<const Category> Categories();

// A category by name (any case) or number, blanks around it ignored.
// Errors: "empty report category"; "unknown report category "x" — one of:
// ..."; "report category N is not one AbuseIPDB defines (1-23)".
errors::Result<Category> ParseCategory(std::string_view text);

// A stored list of categories ("18,ssh"): split at ",", empty pieces
// skipped, each piece through ParseCategory; "no categories" for an empty
// text, else the first piece's fault unchanged. A text of commas only gives
// an empty list.
errors::Result<std::vector<Category>> ParseCategoryList(std::string_view text);

// "one of: " and every name in byte order, joined by ", ".
std::string CategoryNames();

// The numbers in the list's order joined by "," ("22,18"); "" for none.
std::string IDs(const std::vector<Category>& categories);

}  // namespace korvantile::report
