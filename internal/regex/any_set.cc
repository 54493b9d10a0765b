#include "internal/regex/any_set.h"

#include <algorithm>
#include <utility>

namespace korvantile::regex {
namespace {

// Characters RE2 gives a meaning of their own outside a class.
constexpr std::string_view kMeta = ".[]{}()*+?|^$\\";

// Punctuation RE2 reads as itself after a backslash.
constexpr std::string_view kEscapable = ".[]{}()*+?|^$\\/-#&~=!%@:,;<>'\"_` ";

// Whether plain patterns may be looked up as text under these options: as
// RE2 would match them, case-sensitively, $ at the end of the text only.
bool PlainTextHolds(const RE2::Options& o) {
  return o.case_sensitive() && !o.literal() && !o.never_nl() && !o.posix_syntax();
}

}  // namespace

std::optional<Plain> PlainText(std::string_view pattern) {
  Plain p;
  if (!pattern.empty() && pattern.front() == '^') {
    p.at_start = true;
    pattern.remove_prefix(1);
  }
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (c == '\\') {
      if (i + 1 == pattern.size() || kEscapable.find(pattern[i + 1]) == std::string_view::npos) {
        return std::nullopt;
      }
      p.text += pattern[++i];
      continue;
    }
    if (c == '$' && i + 1 == pattern.size()) {
      p.at_end = true;
      continue;
    }
    if (kMeta.find(c) != std::string_view::npos) return std::nullopt;
    p.text += c;
  }
  return p;
}

void AnySet::Texts::Add(std::string text) {
  if (std::find(sizes.begin(), sizes.end(), text.size()) == sizes.end()) {
    sizes.push_back(text.size());
  }
  texts.insert(std::move(text));
}

AnySet::AnySet(const std::vector<std::string>& patterns, const RE2::Options& options)
    : options_(options), given_(patterns) {
  const bool plain_holds = PlainTextHolds(options);
  std::vector<std::optional<Plain>> plain(patterns.size());
  std::vector<size_t> rest;  // for the sets
  size_t sizes[3] = {};      // of whole_, starts_ and ends_, to reserve them
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (plain_holds) plain[i] = PlainText(patterns[i]);
    if (!plain[i] || (!plain[i]->at_start && !plain[i]->at_end)) {
      plain[i].reset();
      rest.push_back(i);
      continue;
    }
    ++sizes[plain[i]->at_start && plain[i]->at_end ? 0 : plain[i]->at_start ? 1 : 2];
  }
  whole_.reserve(sizes[0]);
  starts_.texts.reserve(sizes[1]);
  ends_.texts.reserve(sizes[2]);
  for (std::optional<Plain>& p : plain) {
    if (!p) continue;
    ++plain_count_;
    if (p->at_start && p->at_end) {
      whole_.insert(std::move(p->text));
    } else if (p->at_start) {
      starts_.Add(std::move(p->text));
    } else {
      ends_.Add(std::move(p->text));
    }
  }
  std::vector<size_t> indexes;
  indexes.reserve(std::min(rest.size(), kChunk));
  for (size_t first = 0; first < rest.size(); first += kChunk) {
    const size_t end = std::min(rest.size(), first + kChunk);
    indexes.assign(rest.begin() + static_cast<std::ptrdiff_t>(first),
                   rest.begin() + static_cast<std::ptrdiff_t>(end));
    AddChunk(indexes);
  }
  std::sort(refused_.begin(), refused_.end(),
            [](const Refused& a, const Refused& b) { return a.index < b.index; });
}

// One set of the patterns at indexes: each parsed as it is added (a pattern
// that does not parse is refused with RE2's text), then the union compiled;
// when that fails the patterns are compiled one by one instead.
void AnySet::AddChunk(const std::vector<size_t>& indexes) {
  Chunk c;
  c.set = std::make_unique<RE2::Set>(options_, RE2::UNANCHORED);
  std::string error;
  for (const size_t i : indexes) {
    const std::string& p = given_[i];
    if (c.set->Add(re2::StringPiece(p.data(), p.size()), &error) < 0) {
      refused_.push_back({i, error});
      continue;
    }
    c.patterns.push_back(i);
  }
  if (c.patterns.empty()) return;
  if (!c.set->Compile()) {
    c.set.reset();
    std::vector<size_t> compiled;
    for (const size_t i : c.patterns) {
      auto re = std::make_unique<RE2>(given_[i], options_);
      if (!re->ok()) {
        refused_.push_back({i, re->error()});
        continue;
      }
      compiled.push_back(i);
      c.singles.push_back(std::move(re));
    }
    c.patterns = std::move(compiled);
    if (c.singles.empty()) return;
  }
  chunks_.push_back(std::move(c));
}

bool AnySet::OneByOne(const Chunk& c, const re2::StringPiece& text) const {
  if (!c.set) {
    return std::any_of(c.singles.begin(), c.singles.end(), [&](const std::unique_ptr<RE2>& re) {
      return RE2::PartialMatch(text, *re);
    });
  }
  // The set's automaton gave up on this text: each pattern on its own,
  // compiled for this test (rare, and never a wrong answer).
  for (const size_t i : c.patterns) {
    const RE2 re(given_[i], options_);
    if (re.ok() && RE2::PartialMatch(text, re)) return true;
  }
  return false;
}

bool AnySet::MatchesPlain(std::string_view text) const {
  if (whole_.contains(text)) return true;
  for (const size_t n : starts_.sizes) {
    if (n <= text.size() && starts_.texts.contains(text.substr(0, n))) return true;
  }
  for (const size_t n : ends_.sizes) {
    if (n <= text.size() && ends_.texts.contains(text.substr(text.size() - n))) return true;
  }
  return false;
}

bool AnySet::Matches(std::string_view text) const {
  if (plain_count_ > 0 && MatchesPlain(text)) return true;
  const re2::StringPiece sp(text.data(), text.size());
  for (const Chunk& c : chunks_) {
    if (!c.set) {
      if (OneByOne(c, sp)) return true;
      continue;
    }
    RE2::Set::ErrorInfo info{};
    if (c.set->Match(sp, nullptr, &info)) return true;
    if (info.kind != RE2::Set::kNoError && OneByOne(c, sp)) return true;
  }
  return false;
}

}  // namespace korvantile::regex
