// Fields are the captured fields of one parser's match of one line: a small
// value, copied freely, that keeps what it needs alive on its own (the
// compiled parser and a copy of the line, both shared), so it stays valid
// after the engine that made it is replaced and after the reader's buffer
// is reused.
//
// Contract:
// - Get gives a group's capture by name, the target for "target" when one
//   was given; empty when absent. The view lives as long as this value.
// - Map gives every non-empty named capture plus "target" (a captured
//   "target" group wins), or nothing when there is nothing to give.
// - Time reads the time field with the parser's layout against a reference
//   time (see Time below).
// - Light drops the captures where they can be derived again from the line;
//   Get and Map then run the expression again (a rare read) and give the
//   same values.
// - WithTarget sets the target unless it is empty or the expression's own
//   "target" group captured a non-empty value.
// - A match made on the percent-decoded line (the parsers of web requests,
//   Engine) keeps the decoded text beside the raw line: raw() is still the
//   line as written, the captures are those of the decoded text.
//
// Safe to read from any thread; a value is not modified after it is made
// except through assignment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/timefmt/time.h"

namespace korvantile::parse {

struct Compiled;
class HitArena;

// The fields of a hit without their parser and target, for a store of many
// hits that knows both (Engine::Unpack makes Fields of it again): the block
// that holds the line and its captures, and their sizes.
struct PackedFields {
  std::shared_ptr<const char[]> raw;  // points at the line within its block
  uint32_t raw_size = 0;
  uint32_t decoded_size = 0;
  uint32_t nspans = 0;
};

class Fields {
 public:
  Fields() = default;
  // Fields of a line whose parser is gone: no captures, only the raw line.
  static Fields Unparsed(std::string_view raw);

  std::string_view Get(std::string_view name) const;
  std::optional<std::map<std::string, std::string>> Map() const;
  // The line's own time in Unix nanoseconds. Stamps without a zone are read
  // in ref's zone: with the offset its rules give for the stamp's own date
  // and time when ref carries rules (timefmt::ZoneRules), else in ref's
  // offset; stamps without a year take ref's year (29 February of
  // a common year becomes 1 March) and move one year back when that puts
  // them more than 24 hours after ref. A value the layout does not read is
  // read as one of the two stamps syslog daemons write: RFC 3339 when it has
  // that shape (its offset with or without the colon), else the classic
  // "Dec 17 02:46:28". "unix" reads whole signed seconds; values beyond the
  // nanosecond range give nothing.
  std::optional<int64_t> Time(const timefmt::Time& ref) const;
  Fields Light() const;
  // The light Fields of another line of the same parser, with that line's
  // target, without running the expression (for lines saved from Fields of
  // this parser); nothing when the captures cannot be derived again from
  // the line (a parser without an expression, or one that also reads the
  // decoded line).
  std::optional<Fields> LightFor(std::string_view raw, std::string_view target) const;
  Fields WithTarget(std::string_view target) const;
  // Whether WithTarget(target) would set the target.
  bool TakesTarget(std::string_view target) const;
  // The line and captures alone, shared, not copied.
  PackedFields Pack() const { return PackedFields{raw_, raw_size_, decoded_size_, nspans_}; }

  // The raw line that matched; empty for empty Fields.
  std::string_view raw() const { return std::string_view(raw_.get(), raw_ ? raw_size_ : 0); }
  std::string_view target() const { return target_; }
  bool empty() const { return parser_ == nullptr; }
  // Whether the captures are held (false after Light).
  bool HasCaptures() const { return nspans_ > 0; }

 private:
  friend class Engine;
  // A capture as a place in the raw line; begin < 0 for a group that did
  // not take part in the match.
  struct Span {
    int32_t begin = -1;
    int32_t size = 0;
  };

  // The group lookup: the capture of the first group named `name`.
  std::string_view Group(std::string_view name) const;
  // The captures, from those held or by running the expression again;
  // false when it no longer matches.
  bool Spans(std::vector<Span>* out) const;
  // Held capture i (i < nspans_).
  Span HeldSpan(size_t i) const;
  std::string_view Text(const Span& s) const;
  // The text the captures refer to: the decoded line when the match was
  // made on it, else the raw line.
  std::string_view Matched() const;
  // A copy of a line in one block: the captures, the line, and the decoded
  // text when there is one; from the arena when one is given. Gives the
  // place of the line in the block, which holds the block.
  static std::shared_ptr<const char[]> CopyLine(std::string_view line,
                                                std::string_view decoded = {},
                                                std::span<const Span> spans = {},
                                                HitArena* arena = nullptr);
  // copy is what CopyLine gave for the line, decoded_size bytes of decoded
  // text and nspans captures.
  void SetRaw(std::shared_ptr<const char[]> copy, std::string_view line, size_t decoded_size = 0,
              size_t nspans = 0);

  std::shared_ptr<const Compiled> parser_;
  // raw_size_ bytes of the line; the nspans_ captures held lie just before
  // it in the same block, the decoded text just after it.
  std::shared_ptr<const char[]> raw_;
  // Every reader bounds its lines far below 4 GiB (1 MiB at most).
  uint32_t raw_size_ = 0;
  uint32_t decoded_size_ = 0;  // 0: the captures are of the raw line
  uint32_t nspans_ = 0;        // captures held; 0 after Light
  std::string target_;
};

}  // namespace korvantile::parse
