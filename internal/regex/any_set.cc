#include "internal/regex/any_set.h"

#include <algorithm>

namespace korvantile::regex {

AnySet::AnySet(const std::vector<std::string>& patterns, const RE2::Options& options)
    : options_(options), given_(patterns.size()) {
  std::vector<size_t> indexes;
  indexes.reserve(std::min(patterns.size(), kChunk));
  for (size_t first = 0; first < patterns.size(); first += kChunk) {
    indexes.clear();
    const size_t end = std::min(patterns.size(), first + kChunk);
    for (size_t i = first; i < end; ++i) indexes.push_back(i);
    AddChunk(patterns, indexes);
  }
  std::sort(refused_.begin(), refused_.end(),
            [](const Refused& a, const Refused& b) { return a.index < b.index; });
}

// One set of the patterns at indexes: each parsed as it is added (a pattern
// that does not parse is refused with RE2's text), then the union compiled;
// when that fails the patterns are compiled one by one instead.
void AnySet::AddChunk(const std::vector<std::string>& patterns,
                      const std::vector<size_t>& indexes) {
  Chunk c;
  c.set = std::make_unique<RE2::Set>(options_, RE2::UNANCHORED);
  std::vector<size_t> kept;
  std::string error;
  for (const size_t i : indexes) {
    const std::string& p = patterns[i];
    if (c.set->Add(re2::StringPiece(p.data(), p.size()), &error) < 0) {
      refused_.push_back({i, error, p});
      continue;
    }
    c.patterns.push_back(p);
    kept.push_back(i);
  }
  if (c.patterns.empty()) return;
  if (!c.set->Compile()) {
    c.set.reset();
    std::vector<std::string> compiled;
    for (size_t k = 0; k < kept.size(); ++k) {
      auto re = std::make_unique<RE2>(c.patterns[k], options_);
      if (!re->ok()) {
        refused_.push_back({kept[k], re->error(), c.patterns[k]});
        continue;
      }
      compiled.push_back(c.patterns[k]);
      c.singles.push_back(std::move(re));
    }
    c.patterns = std::move(compiled);
    if (c.singles.empty()) return;
  }
  chunks_.push_back(std::move(c));
}

bool AnySet::MadeOf(const std::vector<std::string>& patterns) const {
  if (patterns.size() != given_) return false;
  // The patterns kept, chunk after chunk, and the refused ones at their
  // places make up the list given, in its order.
  auto refused = refused_.begin();
  auto chunk = chunks_.begin();
  size_t next = 0;  // the next kept pattern of *chunk
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (refused != refused_.end() && refused->index == i) {
      if (refused->pattern != patterns[i]) return false;
      ++refused;
      continue;
    }
    while (chunk != chunks_.end() && next == chunk->patterns.size()) {
      ++chunk;
      next = 0;
    }
    if (chunk == chunks_.end() || chunk->patterns[next] != patterns[i]) return false;
    ++next;
  }
  return true;
}

bool AnySet::OneByOne(const Chunk& c, const re2::StringPiece& text) const {
  if (!c.set) {
    return std::any_of(c.singles.begin(), c.singles.end(), [&](const std::unique_ptr<RE2>& re) {
      return RE2::PartialMatch(text, *re);
    });
  }
  // The set's automaton gave up on this text: each pattern on its own,
  // compiled for this test (rare, and never a wrong answer).
  for (const std::string& p : c.patterns) {
    const RE2 re(p, options_);
    if (re.ok() && RE2::PartialMatch(text, re)) return true;
  }
  return false;
}

bool AnySet::Matches(std::string_view text) const {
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
