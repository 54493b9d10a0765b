#include "internal/parse/fields.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "internal/parse/compiled.h"
#include "internal/parse/engine.h"
#include "internal/parse/hit_arena.h"
#include "internal/parse/matchable.h"
#include "internal/regex/piece.h"
#include "internal/timefmt/civil.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::parse {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kDayNanos = 86400 * kNanosPerSecond;
constexpr std::string_view kTarget = "target";

std::optional<int64_t> UnixSeconds(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  int64_t seconds = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  // Beyond this the instant does not fit in nanoseconds.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  if (seconds > kMax || seconds < -kMax) return std::nullopt;
  return seconds * kNanosPerSecond;
}

// Gives the parsed stamp the year, as adding years to a date does: 29
// February of a common year becomes 1 March.
void SetYear(timefmt::Parsed* p, int64_t year) {
  p->year = year;
  if (p->month == 2 && p->day == 29 && !timefmt::IsLeapYear(year)) {
    p->month = 3;
    p->day = 1;
  }
}

// Whether the value begins as an RFC 3339 stamp does: "2026-12-17T02:46:28".
bool RFC3339Shaped(std::string_view v) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (v.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const char c = v[i];
    const bool ok = kShape[i] == 'd' ? c >= '0' && c <= '9'
                    : kShape[i] == 'T' ? c == 'T' || c == 't'
                                       : c == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// The classic stamp of syslog daemons, without year or zone.
const timefmt::Layout& ClassicSyslog() {
  static const timefmt::Layout layout = timefmt::Layout::Compile("Jan _2 15:04:05");
  return layout;
}

// An RFC 3339 offset written without its colon, as some daemons write it.
const timefmt::Layout& BasicOffsetRFC3339() {
  static const timefmt::Layout layout = timefmt::Layout::Compile("2006-01-02T15:04:05Z0700");
  return layout;
}

// The instant of a parsed stamp read against ref: a stamp without a year
// takes ref's year, or the year before when that puts it more than a day
// after ref (read just after New Year).
std::optional<int64_t> Resolve(timefmt::Parsed parsed, const timefmt::Time& ref) {
  if (!parsed.has_year) {
    const int64_t ref_year = timefmt::ToCivil(ref).year;
    SetYear(&parsed, ref_year);
    auto t = parsed.ToTimeIn(ref);
    if (!t) return std::nullopt;
    if (t->unix_nanos - ref.unix_nanos <= kDayNanos) return t->unix_nanos;
    SetYear(&parsed, ref_year - 1);
  }
  auto t = parsed.ToTimeIn(ref);
  if (!t) return std::nullopt;
  return t->unix_nanos;
}

// Syslog daemons write either of two stamps in the same files (rsyslog's
// default is RFC 3339, its traditional format the classic "Dec 17 02:46:28"),
// and a service may log to its own file or through syslog. So a value its
// parser's layout does not read is read as one of those two: as RFC 3339
// when it has that shape, else as the classic stamp.
std::optional<int64_t> SyslogStamp(std::string_view value, const timefmt::Time& ref) {
  if (RFC3339Shaped(value)) {
    if (auto t = timefmt::ParseRFC3339(value)) return t->unix_nanos;
    auto parsed = timefmt::Parse(BasicOffsetRFC3339(), value);
    if (!parsed) return std::nullopt;
    return Resolve(*parsed, ref);
  }
  auto parsed = timefmt::Parse(ClassicSyslog(), value);
  if (!parsed) return std::nullopt;
  return Resolve(*parsed, ref);
}

}  // namespace

std::shared_ptr<const char[]> Fields::CopyLine(std::string_view line, std::string_view decoded,
                                               std::span<const Span> spans, HitArena* arena) {
  const size_t spans_bytes = spans.size_bytes();
  // Never empty, so that the copy of an empty line is a line all the same.
  const size_t size = std::max<size_t>(spans_bytes + line.size() + decoded.size(), 1);
  std::shared_ptr<char[]> block =
      arena != nullptr ? arena->Take(size) : std::make_shared_for_overwrite<char[]>(size);
  char* at = block.get();
  if (spans_bytes > 0) std::memcpy(at, spans.data(), spans_bytes);
  std::copy(decoded.begin(), decoded.end(), std::copy(line.begin(), line.end(), at + spans_bytes));
  return std::shared_ptr<const char[]>(std::move(block), at + spans_bytes);
}

void Fields::SetRaw(std::shared_ptr<const char[]> copy, std::string_view line, size_t decoded_size,
                    size_t nspans) {
  raw_ = std::move(copy);
  raw_size_ = static_cast<uint32_t>(line.size());
  decoded_size_ = static_cast<uint32_t>(decoded_size);
  nspans_ = static_cast<uint32_t>(nspans);
}

Fields::Span Fields::HeldSpan(size_t i) const {
  Span s;
  // Copied out: the block is aligned for bytes only.
  std::memcpy(&s, raw_.get() - (nspans_ - i) * sizeof(Span), sizeof(Span));
  return s;
}

std::string_view Fields::Matched() const {
  if (decoded_size_ == 0) return raw();
  return std::string_view(raw_.get() + raw_size_, decoded_size_);
}

std::string_view Fields::Text(const Span& s) const {
  if (s.begin < 0 || raw_ == nullptr) return {};
  return Matched().substr(static_cast<size_t>(s.begin), static_cast<size_t>(s.size));
}

bool Fields::Spans(std::vector<Span>* out) const {
  if (nspans_ > 0) {
    out->resize(nspans_);
    for (size_t i = 0; i < nspans_; ++i) (*out)[i] = HeldSpan(i);
    return true;
  }
  if (parser_ == nullptr || parser_->re == nullptr || raw_ == nullptr) return false;
  std::vector<regex::Piece> scratch;
  std::string buf;
  const std::string_view text = Matchable(Matched(), &buf);
  if (!RunCaptures(*parser_, text, &scratch)) return false;
  out->assign(scratch.size(), Span{});
  for (size_t i = 0; i < scratch.size(); ++i) {
    if (scratch[i].data() == nullptr) continue;
    (*out)[i].begin = static_cast<int32_t>(scratch[i].data() - text.data());
    (*out)[i].size = static_cast<int32_t>(scratch[i].size());
  }
  return true;
}

std::string_view Fields::Group(std::string_view name) const {
  if (parser_ == nullptr) return {};
  const std::vector<std::string>& groups = parser_->groups;
  if (nspans_ > 0) {
    for (size_t i = 0; i < groups.size() && i < nspans_; ++i) {
      if (groups[i] == name) return Text(HeldSpan(i));
    }
    return {};
  }
  std::vector<Span> derived;
  if (!Spans(&derived)) return {};
  for (size_t i = 0; i < groups.size() && i < derived.size(); ++i) {
    if (groups[i] == name) return Text(derived[i]);
  }
  return {};
}

std::string_view Fields::Get(std::string_view name) const {
  if (name == kTarget && !target_.empty()) return target_;
  return Group(name);
}

std::optional<std::map<std::string, std::string>> Fields::Map() const {
  std::vector<Span> spans;
  if (parser_ == nullptr || !Spans(&spans)) {
    if (target_.empty()) return std::nullopt;
    return std::map<std::string, std::string>{{std::string(kTarget), target_}};
  }
  std::map<std::string, std::string> out;
  const std::vector<std::string>& groups = parser_->groups;
  for (size_t i = 0; i < groups.size() && i < spans.size(); ++i) {
    std::string_view v = Text(spans[i]);
    if (groups[i].empty() || v.empty()) continue;
    out.emplace(groups[i], std::string(v));
  }
  if (!target_.empty()) out.emplace(std::string(kTarget), target_);
  return out;
}

std::optional<int64_t> Fields::Time(const timefmt::Time& ref) const {
  if (parser_ == nullptr || parser_->time_field.empty()) return std::nullopt;
  std::string_view value = parser_->time_field == kTarget && !target_.empty()
                               ? std::string_view(target_)
                               : Group(parser_->time_field);
  if (parser_->time_layout.empty() || value.empty()) return std::nullopt;
  if (parser_->time_layout == kUnixLayout) return UnixSeconds(value);
  // A layout without a year cannot read a value that begins with one.
  if (RFC3339Shaped(value) && !parser_->layout.HasYear()) return SyslogStamp(value, ref);
  auto parsed = timefmt::Parse(parser_->layout, value);
  if (!parsed) return SyslogStamp(value, ref);
  return Resolve(*parsed, ref);
}

Fields Fields::Unparsed(std::string_view raw) {
  Fields f;
  f.SetRaw(CopyLine(raw), raw);
  return f;
}

Fields Fields::Light() const {
  if (parser_ == nullptr || parser_->re == nullptr || raw().empty()) {
    return *this;
  }
  Fields f;  // built field by field: the captures are not copied only to be dropped
  f.parser_ = parser_;
  f.raw_ = raw_;
  // The light fields of a parser that also reads decoded lines are kept
  // with their line (LightFor cannot derive them): a copy of the text alone,
  // so that a line held for long costs neither its captures nor the rest of
  // a chunk it was made in.
  if (parser_->decoded && nspans_ > 0) {
    f.raw_ = CopyLine(raw(), decoded_size_ > 0 ? Matched() : std::string_view());
  }
  f.raw_size_ = raw_size_;
  f.decoded_size_ = decoded_size_;
  f.target_ = target_;
  return f;
}

std::optional<Fields> Fields::LightFor(std::string_view raw, std::string_view target) const {
  // A parser that reads decoded lines may have matched the decoded text,
  // which only a match finds again.
  if (parser_ == nullptr || parser_->re == nullptr || parser_->decoded) return std::nullopt;
  Fields f;
  f.parser_ = parser_;
  f.SetRaw(CopyLine(raw), raw);
  f.target_ = std::string(target);
  return f;
}

bool Fields::TakesTarget(std::string_view target) const {
  return !target.empty() && Group(kTarget).empty();
}

Fields Fields::WithTarget(std::string_view target) const {
  Fields f = *this;
  if (TakesTarget(target)) f.target_ = std::string(target);
  return f;
}

}  // namespace korvantile::parse
