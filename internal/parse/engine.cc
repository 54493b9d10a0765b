/*
 * Compiles configured parsers, groups them by category and runs log lines through them. Add builds
 * a Compiled and files it, and ScanLiterals enters its literals into the category's shared scan.
 * Match scans a line once, uses the literals found to choose which parsers to try, then takes each
 * through gate, required literals and expression, with a second try on the percent-decoded line
 * where the parser asks for it. FieldsOf and Unpack rebuild Fields from a stored line. Match
 * writes to buffers and counters held in the engine, so calls on one Engine must not overlap.
 */
#include "internal/parse/engine.h"

#include <algorithm>
#include <chrono>

#include "config/values.h"
#include "internal/parse/matchable.h"
#include "internal/parse/percent.h"
#include "internal/parse/required_literals.h"
#include "internal/regex/piece.h"

namespace korvantile::parse {
namespace {

// One line in this many per parser is timed, and stands for all of them.
constexpr int64_t kSampleEvery = 64;

// The steady clock does not jump when the wall time is set, so differences between two readings
// are sound; a single value means nothing.
int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The token list outranks the automaton, and both outrank the literal, which is not consulted when
// either is present. A parser with none of the three passes every line.
bool Compiled::Gate(std::string_view line) const {
  if (!tokens.empty()) {
    return std::any_of(tokens.begin(), tokens.end(), [&](const Needle& t) { return t.In(line); });
  }
  if (any.has_value()) return any->Test(line);
  return !literal.has_value() || literal->In(line);
}

bool Compiled::MayMatch(std::string_view line) const {
  for (const Needle& n : required) {
    if (!n.In(line)) return false;
  }
  return true;
}

// An address that ends exactly at the escape passes: at offset 0 with size 9 and first_escape 9, 9
// <= 9 holds. One byte longer and it would include decoded text, so the match is refused.
bool Compiled::AddressBefore(const std::vector<regex::Piece>& spans, const char* text,
                             size_t first_escape) const {
  if (address_group < 0 || static_cast<size_t>(address_group) >= spans.size()) return true;
  const regex::Piece& ip = spans[static_cast<size_t>(address_group)];
  // A null piece is a group that took no part in the match.
  if (ip.data() == nullptr) return true;
  return static_cast<size_t>(ip.data() - text) + ip.size() <= first_escape;
}

// On a line that does not match, *scratch keeps whatever it held before, so read it only after
// true.
bool RunExpression(const Compiled& p, std::string_view text, std::vector<regex::Piece>* scratch) {
  // Asked for captures, RE2 goes straight to an engine that allocates on
  // every call for a short line behind a start anchor; asked only whether
  // it matches, it answers from its cached automaton without allocating. Most
  // lines that pass a gate still do not match, so the question comes first.
  if (!p.re->Match(regex::ToPiece(text), 0, text.size(), RE2::UNANCHORED, nullptr, 0)) {
    return false;
  }
  return RunCaptures(p, text, scratch);
}

// One piece per group, with the whole match at 0. The pieces point into text, which must outlive
// their use.
bool RunCaptures(const Compiled& p, std::string_view text, std::vector<regex::Piece>* scratch) {
  scratch->assign(p.groups.size(), regex::Piece());
  return p.re->Match(regex::ToPiece(text), 0, text.size(), RE2::UNANCHORED, scratch->data(),
                     static_cast<int>(scratch->size()));
}

namespace {

// Whether p matches the decoded form of a line whose first escape stood at
// first_escape (npos: none, nothing to try), with its address before that
// escape, so that decoding can never change the address.
bool MatchDecoded(const Compiled& p, std::string_view decoded, size_t first_escape,
                  std::vector<regex::Piece>* scratch) {
  // The order matters: npos ends the test before decoded is looked at, and AddressBefore reads the
  // captures that RunExpression has just filled.
  return first_escape != std::string_view::npos && p.Gate(decoded) && p.MayMatch(decoded) &&
         RunExpression(p, decoded, scratch) &&
         p.AddressBefore(*scratch, decoded.data(), first_escape);
}

}  // namespace

// The first parser that does not compile ends the build, and its error is returned in place of an
// engine.
errors::Result<Engine> Engine::New(const std::vector<std::shared_ptr<config::Parser>>& parsers) {
  Engine e;
  for (const auto& p : parsers) {
    if (auto st = e.Add(*p); !st) return std::unexpected(st.error());
  }
  return e;
}

errors::Result<Engine> Engine::New(const std::vector<config::Parser>& parsers) {
  Engine e;
  for (const auto& p : parsers) {
    if (auto st = e.Add(p); !st) return std::unexpected(st.error());
  }
  return e;
}

// Everything that can be refused is checked before the engine's lists are touched, so a parser
// that fails leaves no trace in them.
errors::Status Engine::Add(const config::Parser& parser) {
  auto c = std::make_shared<Compiled>();
  c->name = parser.name;
  c->category = parser.category;
  c->prefilter = parser.prefilter;
  if (!c->prefilter.empty()) c->literal.emplace(c->prefilter, Needle::Case::kExact);
  RE2::Options options;
  options.set_log_errors(false);
  c->re = std::make_unique<RE2>(parser.pattern, options);
  if (!c->re->ok()) return errors::Fail("parser " + parser.name + ": " + c->re->error());
  // Searched folded whatever the pattern's own case rules: that can only let more lines through,
  // and the expression still decides.
  for (const std::string& l : RequiredLiterals(parser.pattern, options)) {
    c->required.emplace_back(l, Needle::Case::kFolded);
  }
  auto layout = config::TimeLayout(parser.time_format);
  if (!layout) return errors::FailWrap(layout.error(), "parser " + parser.name);
  c->time_layout = *layout;
  // "unix" and an empty layout are not reference-time layouts, so layout stays at its default for
  // them.
  if (!c->time_layout.empty() && c->time_layout != kUnixLayout) {
    c->layout = timefmt::Layout::Compile(c->time_layout);
  }
  c->time_field = parser.time_field;
  // RE2 does not count group 0, the whole match, hence the extra entry: a pattern with two groups
  // gets three.
  c->groups.assign(static_cast<size_t>(c->re->NumberOfCapturingGroups()) + 1, std::string());
  for (const auto& [name, index] : c->re->NamedCapturingGroups()) {
    c->groups[static_cast<size_t>(index)] = name;
  }
  const auto address = std::find(c->groups.begin(), c->groups.end(), kAddressGroup);
  if (address != c->groups.end()) c->address_group = static_cast<int>(address - c->groups.begin());
  c->decoded = parser.category == kDecodedCategory;
  // Empty tokens do not count: {"", "zz"} gives 1 and a single needle, while five non-empty tokens
  // go to the automaton. A list of nothing but empty tokens also gets an automaton, one that
  // matches nothing, so the gate stays shut instead of falling back to the literal.
  const auto searched =
      static_cast<size_t>(std::count_if(parser.prefilter_any.begin(), parser.prefilter_any.end(),
                                        [](const std::string& t) { return !t.empty(); }));
  if (searched >= 1 && searched <= kMaxSearchedTokens) {
    for (const std::string& t : parser.prefilter_any) {
      if (!t.empty()) c->tokens.emplace_back(t, Needle::Case::kFolded);
    }
  } else if (!parser.prefilter_any.empty()) {
    c->any.emplace(parser.prefilter_any);
  }

  Category* cat = nullptr;
  for (Category& existing : categories_) {
    if (existing.name == parser.category) cat = &existing;
  }
  if (cat == nullptr) cat = &categories_.emplace_back(Category{parser.category, {}});
  // The position in by_index_ across all categories, which Hit carries and Unpack takes; it
  // differs from the position within the category's slots.
  const auto index = static_cast<uint32_t>(by_index_.size());
  names_.push_back(c->name);
  by_index_.push_back(c);
  // c is moved only here, after names_ and by_index_ have taken their copies.
  cat->slots.push_back(Slot{.p = std::move(c), .index = index});
  ScanLiterals(cat);
  return {};
}

// Works on the category's last slot, so it has to run right after the slot is appended and once
// for each. It decides which checks Match can answer from the shared scan and under which literals
// the slot is filed.
void Engine::ScanLiterals(Category* cat) {
  Slot& slot = cat->slots.back();
  const Compiled& p = *slot.p;
  // The ids of all the needles, each searched as its own search would, or
  // nothing when one is left to its own search.
  auto ids =
      [&](const std::vector<const Needle*>& needles) -> std::optional<std::vector<uint32_t>> {
    std::vector<uint32_t> out;
    for (const Needle* n : needles) {
      const std::optional<uint32_t> id = cat->scan.Add(n->text(), n->how());
      // Needles added before one is refused stay in the scan; their ids are simply not used for
      // this check.
      if (!id) return std::nullopt;
      out.push_back(*id);
    }
    return out;
  };
  // Left empty for a parser with an automaton or with no gate at all, and Match then calls Gate
  // itself.
  std::optional<std::vector<uint32_t>> gate;
  if (!p.tokens.empty()) {
    std::vector<const Needle*> tokens;
    for (const Needle& t : p.tokens) tokens.push_back(&t);
    gate = ids(tokens);
  } else if (!p.any.has_value() && p.literal.has_value()) {
    gate = ids({&*p.literal});
  }
  if (gate) {
    slot.scan_gate = true;
    slot.gate_ids = std::move(*gate);
  }
  std::vector<const Needle*> required;
  for (const Needle& n : p.required) required.push_back(&n);
  // With no required literals this yields an empty list, which counts as scanned, and Match finds
  // all of nothing present.
  if (auto all = ids(required)) {
    slot.scan_required = true;
    slot.required_ids = std::move(*all);
  }
  // Grown before filing so that the ids just handed out have a list, even those no slot is filed
  // under.
  cat->by_literal.resize(cat->scan.size());
  const auto at = static_cast<uint32_t>(cat->slots.size() - 1);
  // A parser that reads decoded lines too is tried by every line: its gate
  // may pass on the decoded line alone.
  if (!p.decoded && slot.scan_gate) {
    // Filed under each token, since any one of them opens the gate. A line with two of them brings
    // up the slot twice, and Match drops the repeat.
    for (uint32_t id : slot.gate_ids) cat->by_literal[id].push_back(at);
  } else if (!p.decoded && slot.scan_required && !slot.required_ids.empty()) {
    // Filed under its longest required literal, the likeliest to be rare.
    size_t longest = 0;
    // required_ids runs parallel to p.required, so the index found here serves both. The strict
    // comparison keeps the earlier of two equally long literals.
    for (size_t i = 1; i < p.required.size(); ++i) {
      if (p.required[i].text().size() > p.required[longest].text().size()) longest = i;
    }
    cat->by_literal[slot.required_ids[longest]].push_back(at);
  } else {
    cat->always.push_back(at);
  }
}

// An unknown category leaves *out empty and counts no line. Hits come in the order the category's
// parsers were added.
void Engine::Match(std::string_view category, std::string_view line, std::vector<Hit>* out,
                   HitArena* arena) {
  out->clear();
  Category* cat = nullptr;
  for (Category& c : categories_) {
    if (c.name == category) {
      cat = &c;
      break;
    }
  }
  if (cat == nullptr) return;
  // The same length as the line, so the places of captures in it are theirs in the line.
  const std::string_view text = Matchable(line, &matchable_);
  cat->scan.Scan(text, &folded_, &found_);
  // Every parser of the category is offered the line; it is tried by those
  // it might match (a literal each needs found, or none needed), in order.
  const bool timed = ++cat->lines % kSampleEvery == 0;
  visit_.assign(cat->always.begin(), cat->always.end());
  // With nothing found, visit_ is just the always list, which is ascending already because slots
  // are appended in order.
  if (!found_.ids().empty()) {
    for (uint32_t id : found_.ids()) {
      visit_.insert(visit_.end(), cat->by_literal[id].begin(), cat->by_literal[id].end());
    }
    // Restores slot order and drops repeats: always {2} plus found lists {0, 2} gives {2, 0, 2},
    // which ends as {0, 2}.
    std::sort(visit_.begin(), visit_.end());
    visit_.erase(std::unique(visit_.begin(), visit_.end()), visit_.end());
  }
  const auto any_found = [this](const std::vector<uint32_t>& ids) {
    return std::any_of(ids.begin(), ids.end(), [this](uint32_t id) { return found_.Has(id); });
  };
  const auto all_found = [this](const std::vector<uint32_t>& ids) {
    return std::all_of(ids.begin(), ids.end(), [this](uint32_t id) { return found_.Has(id); });
  };
  std::optional<size_t> first_escape;  // decoded once, when a parser first asks
  for (uint32_t at : visit_) {
    Slot& slot = cat->slots[at];
    const Compiled& p = *slot.p;
    const int64_t start = timed ? NowNanos() : 0;
    // Each check is answered from the scan's ids when all its needles went in, and by the parser's
    // own search otherwise.
    const bool gate = slot.scan_gate ? any_found(slot.gate_ids) : p.Gate(text);
    const bool may = gate && (slot.scan_required ? all_found(slot.required_ids) : p.MayMatch(text));
    bool matched = may && RunExpression(p, text, &scratch_);
    bool on_decoded = false;
    if (!matched && p.decoded) {
      // The optional separates "not decoded yet" from npos, "no escape in this line", so even a
      // line without escapes is examined once at most.
      if (!first_escape) first_escape = PercentDecode(text, &decoded_);
      on_decoded = MatchDecoded(p, decoded_, *first_escape, &scratch_);
      matched = on_decoded;
    }
    // The time of a sampled line is multiplied to stand for the others: 500 ns on one line adds
    // 32000. Refused lines count too, as this comes before the check for a match.
    if (timed) slot.cpu_nanos += kSampleEvery * (NowNanos() - start);
    if (!matched) continue;
    // Offsets must be taken from the buffer the captures point into, or the pointer subtraction
    // below means nothing.
    const std::string_view matched_text = on_decoded ? std::string_view(decoded_) : text;
    spans_.assign(scratch_.size(), Fields::Span{});
    for (size_t i = 0; i < scratch_.size(); ++i) {
      // A group that took no part keeps the default Span, which sets it apart from a group that
      // matched an empty string.
      if (scratch_[i].data() == nullptr) continue;
      spans_[i].begin = static_cast<int32_t>(scratch_[i].data() - matched_text.data());
      spans_[i].size = static_cast<int32_t>(scratch_[i].size());
    }
    // One block per hit: the line and the captures together.
    const std::string_view decoded = on_decoded ? std::string_view(decoded_) : std::string_view();
    // The line stored is the caller's own, not its matchable form; the two have equal length, so
    // the spans fit both.
    Fields f;
    f.parser_ = slot.p;
    f.SetRaw(Fields::CopyLine(line, decoded, spans_, arena), line, decoded.size(), spans_.size());
    out->push_back(Hit{p.name, p.category, std::move(f), slot.index});
  }
}

std::vector<Hit> Engine::Match(std::string_view category, std::string_view line) {
  std::vector<Hit> out;
  Match(category, line, &out);
  return out;
}

// Finds the first parser of that name in any category and matches raw again. It uses local
// buffers, so those of Match stay untouched. An unknown name or a line that no longer matches
// gives nullopt.
std::optional<Fields> Engine::FieldsOf(std::string_view parser, std::string_view raw) const {
  for (const Category& cat : categories_) {
    for (const Slot& slot : cat.slots) {
      if (slot.p->name != parser) continue;
      Fields f;
      f.parser_ = slot.p;
      f.SetRaw(Fields::CopyLine(raw), raw);
      std::vector<Fields::Span> spans;
      std::string decoded;
      if (!f.Spans(&spans)) {
        // Matched on the decoded line, as Match would have.
        std::string buf;
        std::vector<regex::Piece> scratch;
        // A parser that does not read decoded lines gets npos, which makes MatchDecoded refuse at
        // once.
        const size_t first_escape = slot.p->decoded ? PercentDecode(Matchable(raw, &buf), &decoded)
                                                    : std::string_view::npos;
        if (!MatchDecoded(*slot.p, decoded, first_escape, &scratch)) return std::nullopt;
        f.SetRaw(Fields::CopyLine(raw, decoded), raw, decoded.size());
        // Asked again now that the decoded text is in place, to get spans relative to it.
        if (!f.Spans(&spans)) return std::nullopt;
      }
      // Repacks the line, its decoded form and the spans into one block, the same shape that Match
      // stores.
      f.SetRaw(Fields::CopyLine(raw, decoded, spans), raw, decoded.size(), spans.size());
      return f;
    }
  }
  return std::nullopt;
}

// index must be one this engine gave out in a Hit, as it is used unchecked. The packed block is
// moved in, while target is copied.
void Engine::Unpack(uint32_t index, PackedFields packed, std::string_view target,
                    Fields* out) const {
  out->parser_ = by_index_[index];
  out->raw_ = std::move(packed.raw);
  out->raw_size_ = packed.raw_size;
  out->decoded_size_ = packed.decoded_size;
  out->nspans_ = packed.nspans;
  out->target_.assign(target);
}

std::map<std::string, Stats> Engine::GetStats() const {
  std::map<std::string, Stats> out;
  // EachStats goes through the names in ascending order, so the end is the right hint for each
  // insertion.
  EachStats([&out](const std::string& name, const Stats& s) { out.emplace_hint(out.end(), name, s); });
  return out;
}

void Engine::EachStats(const std::function<void(const std::string&, const Stats&)>& each) const {
  const auto slot = [this](std::pair<uint32_t, uint32_t> at) -> const Slot& {
    return categories_[at.first].slots[at.second];
  };
  // The sorted order is built on the first call and kept, as pairs of category and slot positions;
  // the numbers themselves are read fresh each time.
  if (by_name_.empty()) {
    for (uint32_t c = 0; c < categories_.size(); ++c) {
      for (uint32_t i = 0; i < categories_[c].slots.size(); ++i) by_name_.emplace_back(c, i);
    }
    // Stability keeps parsers of equal name in category and slot order, which settles which of
    // them is reported below.
    std::stable_sort(by_name_.begin(), by_name_.end(), [&](auto a, auto b) {
      return slot(a).p->name < slot(b).p->name;
    });
  }
  for (size_t i = 0; i < by_name_.size(); ++i) {
    const Slot& s = slot(by_name_[i]);
    // Only the last of a run of equal names is reported: for a, b, b the callback sees a and the
    // second b.
    if (i + 1 < by_name_.size() && slot(by_name_[i + 1]).p->name == s.p->name) continue;
    // The line count belongs to the category, so its parsers report the same number; the time is
    // the parser's own estimate.
    each(s.p->name, Stats{categories_[by_name_[i].first].lines, s.cpu_nanos});
  }
}

}  // namespace korvantile::parse
