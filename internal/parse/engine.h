// Engine recognises log lines with the configuration's parsers: the parsers
// of each log category in configuration order, each behind its gate (a
// case-sensitive literal substring, or any of a list of tokens with ASCII
// letters folded), then its RE2 expression (leftmost-first) with named
// groups. Every parser of the line's category is tried, so a line may give
// several hits, in configuration order.
//
// The parsers of web requests (category http) that refuse a line holding a
// percent escape try it again decoded (PercentDecode, after Matchable), so
// /%2eenv is read as the /.env the server served; such a match counts only
// when its address (group ip) ends before the first decoded escape, where
// the two lines are the same, so decoding never changes which address a
// line names. Its captures are those of the decoded text.
//
// Cost: the literals of a category's gates and requirements are looked for
// in one pass over the line (LiteralScan), and the line is tried only by
// the parsers it might match: those whose gate literal (or, without one
// the scan holds, a required literal) it holds, and those the scan cannot
// tell of (short literals, a gate of many tokens, a parser of decoded
// lines), so the parsers it could never match cost a line next to nothing,
// however many rules brought them. A gate of many tokens costs one
// table step per byte; a line that passes no gate allocates nothing; a line is decoded at most
// once, into a buffer the engine keeps. A line that passes a gate
// is searched for the literals the expression cannot match without
// (RequiredLiterals) before the expression runs, so lines that merely share
// a word with a parser's gate rarely reach RE2. A line that is not valid
// UTF-8 is matched with its invalid bytes stood in for (Matchable), so a
// byte a client sent cannot hide the line; captures are the line's own bytes. A hit copies the line
// and its captures into one block (from a HitArena, when the caller gives one). One line in 64 per
// parser is timed, and counts for the 64, in Stats.
//
// Errors: New fails with "parser <name>: <cause>" for an expression that
// does not compile or a refused time format; no engine is made then.
//
// One owner: Match updates the counters without a lock. Hits and Fields may
// cross threads and outlive the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "config/entities.h"
#include "internal/errors/error.h"
#include "internal/parse/compiled.h"
#include "internal/parse/fields.h"
#include "internal/parse/hit_arena.h"
#include "internal/parse/literal_scan.h"
#include "internal/regex/piece.h"

namespace korvantile::parse {

struct Hit {
  std::string_view parser;    // lives as long as fields
  std::string_view category;  // lives as long as fields
  Fields fields;
  uint32_t index = 0;  // the parser's place in the list the engine was made of
};

struct Stats {
  int64_t lines = 0;      // lines offered to the parser
  int64_t cpu_nanos = 0;  // estimated time in its gate and expression
};

class Engine {
 public:
  static errors::Result<Engine> New(const std::vector<std::shared_ptr<config::Parser>>& parsers);
  static errors::Result<Engine> New(const std::vector<config::Parser>& parsers);

  // Clears *out and appends the hits of the line's category, each hit's
  // copy of the line and captures taken from the arena when one is given.
  void Match(std::string_view category, std::string_view line, std::vector<Hit>* out,
             HitArena* arena = nullptr);
  std::vector<Hit> Match(std::string_view category, std::string_view line);

  // The fields of one parser's match of a stored line; nothing when the
  // parser is gone or the line no longer matches.
  std::optional<Fields> FieldsOf(std::string_view parser, std::string_view raw) const;

  // The counters by parser name (of a name in two categories, the later's).
  std::map<std::string, Stats> GetStats() const;
  // The same one parser at a time in name order, without a map of them all.
  void EachStats(const std::function<void(const std::string&, const Stats&)>& each) const;

  // The parsers' names by their place in the list the engine was made of.
  const std::vector<std::string>& Names() const { return names_; }
  // Makes *out the Fields again of what Pack gave of a hit of parser
  // `index` (below Names().size()) of an engine made of the same list, with
  // the target set as given (see Fields::TakesTarget). *out keeps its
  // buffer for the target, so that refilling one value allocates nothing.
  void Unpack(uint32_t index, PackedFields packed, std::string_view target, Fields* out) const;

 private:
  struct Slot {
    std::shared_ptr<const Compiled> p;
    uint32_t index = 0;  // place in the list
    int64_t cpu_nanos = 0;
    // When its gate's literals are all in the category's scan: the gate
    // passes when one of gate_ids was found.
    bool scan_gate = false;
    std::vector<uint32_t> gate_ids;
    // When its required literals are all in the scan: it may match only
    // when all of required_ids were found.
    bool scan_required = false;
    std::vector<uint32_t> required_ids;
  };
  struct Category {
    std::string name;
    std::vector<Slot> slots;
    LiteralScan scan;  // the literals of its slots' gates and requirements
    // The slots a line is tried by: those whose match needs a literal of
    // the scan, by that literal's id (any of a gate's, one of the required
    // ones), and the others, which every line tries; places in slots, in
    // order.
    std::vector<std::vector<uint32_t>> by_literal;
    std::vector<uint32_t> always;
    int64_t lines = 0;  // offered to every parser of the category
  };

  Engine() = default;
  errors::Status Add(const config::Parser& parser);
  // Puts the literals of the category's newest slot's gate and requirements
  // in its scan, marks which of the two the scan answers for, and files the
  // slot under the literal that a line needs for it to match, if any.
  static void ScanLiterals(Category* cat);

  std::vector<Category> categories_;
  std::vector<std::string> names_;                // by place in the list
  std::vector<std::shared_ptr<const Compiled>> by_index_;  // the same
  // The slots (category, slot) by parser name, then category order; made
  // by EachStats at its first call.
  mutable std::vector<std::pair<uint32_t, uint32_t>> by_name_;
  std::vector<regex::Piece> scratch_;                      // submatches of the expression being run
  std::vector<Fields::Span> spans_;        // the same as places in the matched text
  std::string matchable_;                  // a line that is not UTF-8, as it is matched
  std::string decoded_;                    // the line being matched, percent-decoded
  std::string folded_;                     // the line folded, for the category's scan
  LiteralScan::Found found_;               // the literals of the line
  std::vector<uint32_t> visit_;            // the slots the line is tried by
};

// Runs p's expression on text; fills *spans with the captures by group
// number and gives true when it matched.
bool RunExpression(const Compiled& p, std::string_view text, std::vector<regex::Piece>* scratch);
// The same without first asking whether it matches at all: for a line that
// matched before, whose captures are derived again.
bool RunCaptures(const Compiled& p, std::string_view text, std::vector<regex::Piece>* scratch);

}  // namespace korvantile::parse
