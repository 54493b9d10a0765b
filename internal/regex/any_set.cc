#include "internal/regex/any_set.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

namespace korvantile::regex {
namespace {

// Characters RE2 gives a meaning of their own outside a class.
constexpr std::string_view kMeta = ".[]{}()*+?|^$\\";

// Punctuation RE2 reads as itself after a backslash.
constexpr std::string_view kEscapable = ".[]{}()*+?|^$\\/-#&~=!%@:,;<>'\"_` ";

// What a byte of a pattern is to a plain text.
enum class Byte : unsigned char { kText, kMeta, kOther };

// kText: printable ASCII that is no metacharacter; kMeta: a metacharacter;
// kOther: a control character or a byte of a non-ASCII character.
constexpr std::array<Byte, 256> kBytes = [] {
  std::array<Byte, 256> t{};
  for (size_t c = 0; c < t.size(); ++c) t[c] = c >= 0x20 && c <= 0x7e ? Byte::kText : Byte::kOther;
  for (const char c : kMeta) t[static_cast<unsigned char>(c)] = Byte::kMeta;
  return t;
}();

Byte KindOf(char c) { return kBytes[static_cast<unsigned char>(c)]; }

// Whether plain patterns may be looked up as text under these options: as
// RE2 would match them, case-sensitively, $ at the end of the text only.
bool PlainTextHolds(const RE2::Options& o) {
  return o.case_sensitive() && !o.literal() && !o.never_nl() && !o.posix_syntax();
}

// Appends the text of a plain pattern to *out and says where it is
// anchored; false, with *out as it was, for any other pattern. Runs of
// ordinary characters are appended whole.
bool AppendPlain(std::string_view pattern, std::string* out, bool* at_start, bool* at_end) {
  const size_t was = out->size();
  *at_start = *at_end = false;
  if (!pattern.empty() && pattern.front() == '^') {
    *at_start = true;
    pattern.remove_prefix(1);
  }
  size_t i = 0;
  while (i < pattern.size()) {
    const size_t run = i;
    while (i < pattern.size() && KindOf(pattern[i]) == Byte::kText) ++i;
    out->append(pattern.substr(run, i - run));
    if (i == pattern.size()) break;
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size() &&
        kEscapable.find(pattern[i + 1]) != std::string_view::npos) {
      out->push_back(pattern[i + 1]);
      i += 2;
    } else if (c == '$' && i + 1 == pattern.size()) {
      *at_end = true;
      ++i;
    } else {
      out->resize(was);
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Plain> PlainText(std::string_view pattern) {
  Plain p;
  if (!AppendPlain(pattern, &p.text, &p.at_start, &p.at_end)) return std::nullopt;
  return p;
}

void AnySet::Texts::Reserve(size_t n) {
  size_t cap = 8;
  while (cap < 2 * n) cap *= 2;
  slots_.assign(n == 0 ? 0 : cap, Span{});
}

void AnySet::Texts::Add(size_t offset, size_t size, const std::string& buf) {
  const std::string_view text = std::string_view(buf).substr(offset, size);
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>{}(text) & mask;; at = (at + 1) & mask) {
    Span& s = slots_[at];
    if (s.size == kFree) {
      s = Span{offset, size};
      break;
    }
    if (std::string_view(buf).substr(s.offset, s.size) == text) return;
  }
  if (std::find(sizes_.begin(), sizes_.end(), size) == sizes_.end()) sizes_.push_back(size);
}

bool AnySet::Texts::Contains(std::string_view text, const std::string& buf) const {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>{}(text) & mask;; at = (at + 1) & mask) {
    const Span& s = slots_[at];
    if (s.size == kFree) return false;
    if (s.size == text.size() && std::string_view(buf).substr(s.offset, s.size) == text) {
      return true;
    }
  }
}

AnySet::AnySet(const std::vector<std::string>& patterns, const RE2::Options& options)
    : options_(options) {
  size_t bytes = 0;
  for (const std::string& p : patterns) bytes += p.size();
  given_.reserve(bytes);
  starts_at_.reserve(patterns.size() + 1);
  for (const std::string& p : patterns) {
    starts_at_.push_back(given_.size());
    given_ += p;
  }
  starts_at_.push_back(given_.size());

  // Each plain pattern's text goes to plain_; where it stands and how it
  // is anchored is noted, and the tables are filled once sized.
  struct Found {
    size_t offset;
    size_t size;
    Texts* kind;
  };
  std::vector<Found> found;
  std::vector<size_t> rest;  // for the sets
  size_t counts[3] = {};     // of whole_, starts_ and ends_
  const bool plain_holds = PlainTextHolds(options);
  plain_.reserve(plain_holds ? bytes : 0);
  for (size_t i = 0; i < patterns.size(); ++i) {
    const size_t offset = plain_.size();
    bool at_start = false;
    bool at_end = false;
    if (!plain_holds || !AppendPlain(patterns[i], &plain_, &at_start, &at_end) ||
        (!at_start && !at_end)) {
      plain_.resize(offset);
      rest.push_back(i);
      continue;
    }
    const int kind = at_start && at_end ? 0 : at_start ? 1 : 2;
    ++counts[kind];
    Texts* const tables[3] = {&whole_, &starts_, &ends_};
    found.push_back({offset, plain_.size() - offset, tables[kind]});
  }
  whole_.Reserve(counts[0]);
  starts_.Reserve(counts[1]);
  ends_.Reserve(counts[2]);
  for (const Found& f : found) f.kind->Add(f.offset, f.size, plain_);
  plain_count_ = found.size();

  CompileChunks(rest);
  std::sort(refused_.begin(), refused_.end(),
            [](const Refused& a, const Refused& b) { return a.index < b.index; });
}

// The sets are compiled on up to kCompileThreads threads, each taking the
// next set not yet taken, and kept in the list's order: the same sets and
// refusals as one thread gives. When no thread can be started, this thread
// compiles them all.
void AnySet::CompileChunks(const std::vector<size_t>& rest) {
  const size_t count = (rest.size() + kChunk - 1) / kChunk;
  std::vector<Compiled> out(count);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
      const size_t first = k * kChunk;
      out[k] = CompileChunk(std::span(rest).subspan(first, std::min(kChunk, rest.size() - first)));
    }
  };
  {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min({kCompileThreads, cores, count}) - (count > 0 ? 1 : 0);
    std::vector<std::jthread> pool;
    for (size_t i = 0; i < helpers; ++i) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
  for (Compiled& c : out) {
    std::move(c.refused.begin(), c.refused.end(), std::back_inserter(refused_));
    if (c.kept) chunks_.push_back(std::move(c.chunk));
  }
}

bool AnySet::MadeOf(const std::vector<std::string>& patterns) const {
  if (patterns.size() + 1 != starts_at_.size() && !(patterns.empty() && starts_at_.empty())) {
    return false;
  }
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (Pattern(i) != patterns[i]) return false;
  }
  return true;
}

// One set of the patterns at indexes: each parsed as it is added (a pattern
// that does not parse is refused with RE2's text), then the union compiled;
// when that fails the patterns are compiled one by one instead. Reads only
// what the constructor filled before the sets, so sets compile at once.
AnySet::Compiled AnySet::CompileChunk(std::span<const size_t> indexes) const {
  Compiled out;
  Chunk& c = out.chunk;
  c.set = std::make_unique<RE2::Set>(options_, RE2::UNANCHORED);
  std::string error;
  for (const size_t i : indexes) {
    const std::string_view p = Pattern(i);
    if (c.set->Add(regex::ToPiece(p), &error) < 0) {
      out.refused.push_back({i, error});
      continue;
    }
    c.patterns.push_back(i);
  }
  if (c.patterns.empty()) return out;
  if (!c.set->Compile()) {
    c.set.reset();
    std::vector<size_t> compiled;
    for (const size_t i : c.patterns) {
      const std::string_view p = Pattern(i);
      auto re = std::make_unique<RE2>(regex::ToPiece(p), options_);
      if (!re->ok()) {
        out.refused.push_back({i, re->error()});
        continue;
      }
      compiled.push_back(i);
      c.singles.push_back(std::move(re));
    }
    c.patterns = std::move(compiled);
    if (c.singles.empty()) return out;
  }
  out.kept = true;
  return out;
}

bool AnySet::OneByOne(const Chunk& c, const regex::Piece& text) const {
  if (!c.set) {
    return std::any_of(c.singles.begin(), c.singles.end(), [&](const std::unique_ptr<RE2>& re) {
      return RE2::PartialMatch(text, *re);
    });
  }
  // The set's automaton gave up on this text: each pattern on its own,
  // compiled for this test (rare, and never a wrong answer).
  for (const size_t i : c.patterns) {
    const std::string_view p = Pattern(i);
    const RE2 re(regex::ToPiece(p), options_);
    if (re.ok() && RE2::PartialMatch(text, re)) return true;
  }
  return false;
}

bool AnySet::MatchesPlain(std::string_view text) const {
  if (whole_.Contains(text, plain_)) return true;
  for (const size_t n : starts_.sizes()) {
    if (n <= text.size() && starts_.Contains(text.substr(0, n), plain_)) return true;
  }
  for (const size_t n : ends_.sizes()) {
    if (n <= text.size() && ends_.Contains(text.substr(text.size() - n), plain_)) return true;
  }
  return false;
}

bool AnySet::Matches(std::string_view text) const {
  if (plain_count_ > 0 && MatchesPlain(text)) return true;
  const regex::Piece sp = regex::ToPiece(text);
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
