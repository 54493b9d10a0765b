#include "internal/parse/required_literals.h"

#include <re2/filtered_re2.h>

#include <algorithm>
#include <numeric>

#include "internal/regex/piece.h"

namespace korvantile::parse {
namespace {

// Shorter literals are no filter worth a search.
constexpr int kMinLiteral = 3;

// Whether the expression could name a character beyond ASCII, or a class
// of them, that RE2 lowers into an ASCII letter.
bool MayNameWideCharacters(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (static_cast<unsigned char>(pattern[i]) >= 0x80) return true;
    if (pattern[i] != '\\' || i + 1 == pattern.size()) continue;
    const char next = pattern[i + 1];
    if (next == 'p' || next == 'P' || (next == 'x' && pattern.substr(i + 2, 1) == "{")) return true;
    ++i;  // the escaped byte is no escape of its own
  }
  return false;
}

// Whether a group's flags, "(?i)" or "(?mi:" and the like, may turn case
// folding on somewhere.
bool MayFoldCase(std::string_view pattern) {
  for (size_t at = pattern.find("(?"); at != std::string_view::npos;
       at = pattern.find("(?", at + 2)) {
    const size_t end = pattern.find_first_not_of("imsU-", at + 2);
    const std::string_view flags = pattern.substr(at + 2, end - (at + 2));
    if (flags.find('i') != std::string_view::npos) return true;
  }
  return false;
}

bool Ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Keeps the longest literals (of equal length, in byte order), dropping any
// that stands inside a kept one.
std::vector<std::string> Strongest(std::vector<std::string> literals) {
  std::sort(literals.begin(), literals.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  std::vector<std::string> out;
  for (std::string& l : literals) {
    if (out.size() == kMaxRequiredLiterals) break;
    const bool inside = std::any_of(out.begin(), out.end(), [&](const std::string& kept) {
      return kept.find(l) != std::string::npos;
    });
    if (!inside) out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

std::vector<std::string> RequiredLiterals(std::string_view pattern, const RE2::Options& options) {
  if (MayNameWideCharacters(pattern)) return {};
  const bool folds = !options.case_sensitive() || MayFoldCase(pattern);

  re2::FilteredRE2 filter(kMinLiteral);
  int id = 0;
  if (filter.Add(regex::ToPiece(pattern), options, &id) != RE2::NoError) {
    return {};
  }
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  std::vector<int> all(atoms.size());
  std::iota(all.begin(), all.end(), 0);
  std::vector<int> passed;
  filter.AllPotentials(all, &passed);
  // A filter that refuses a text holding every literal says nothing sound.
  if (passed.empty()) return {};

  std::vector<std::string> required;
  for (size_t i = 0; i < atoms.size(); ++i) {
    const std::string& atom = atoms[i];
    if (!Ascii(atom)) continue;
    if (folds && atom.find_first_of("ks") != std::string::npos) continue;
    std::vector<int> without = all;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
    filter.AllPotentials(without, &passed);
    if (passed.empty()) required.push_back(atom);
  }
  return Strongest(std::move(required));
}

}  // namespace korvantile::parse
