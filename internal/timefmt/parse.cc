// Reading a value by a Layout.
#include <cstdint>
#include <optional>

#include "internal/text/quote.h"
#include "internal/timefmt/names.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::timefmt {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a number of 1 or 2 digits (exactly 2 when fixed).
std::optional<int> TwoDigits(std::string_view* s, bool fixed) {
  if (s->empty() || !IsDigit((*s)[0])) return std::nullopt;
  if (s->size() < 2 || !IsDigit((*s)[1])) {
    if (fixed) return std::nullopt;
    const int v = (*s)[0] - '0';
    s->remove_prefix(1);
    return v;
  }
  const int v = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return v;
}

// Reads a number of 1 to 3 digits (exactly 3 when fixed).
std::optional<int> ThreeDigits(std::string_view* s, bool fixed) {
  size_t n = 0;
  int v = 0;
  while (n < 3 && n < s->size() && IsDigit((*s)[n])) v = v * 10 + ((*s)[n++] - '0');
  if (n == 0 || (fixed && n != 3)) return std::nullopt;
  s->remove_prefix(n);
  return v;
}

// Reads exactly n digits.
std::optional<int> Digits(std::string_view* s, size_t n) {
  if (s->size() < n) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit((*s)[i])) return std::nullopt;
    v = v * 10 + ((*s)[i] - '0');
  }
  s->remove_prefix(n);
  return v;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (LowerASCII(s[i]) != LowerASCII(prefix[i])) return false;
  }
  return true;
}

// Matches one of the names (or their first three letters when short) at the
// start of *s, letter case ignored; gives its index.
template <size_t N>
std::optional<int> LookupName(std::string_view* s, const std::array<std::string_view, N>& table,
                              bool short_form) {
  for (size_t i = 0; i < N; ++i) {
    const std::string_view name = short_form ? table[i].substr(0, 3) : table[i];
    if (StartsWithFold(*s, name)) {
      s->remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return std::nullopt;
}

// Reads the digits after a "." or "," as nanoseconds; digits past the ninth
// are read and dropped.
int FractionNanos(std::string_view digits) {
  int v = 0;
  for (size_t i = 0; i < 9; ++i) v = v * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return v;
}

// Matches a literal run; a run of blanks in the layout matches a run of one
// or more blanks in the value (or the end of it).
bool SkipLiteral(std::string_view* value, std::string_view literal) {
  std::string_view v = *value;
  while (!literal.empty()) {
    if (literal.front() == ' ') {
      if (!v.empty() && v.front() != ' ') return false;
      while (!literal.empty() && literal.front() == ' ') literal.remove_prefix(1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      continue;
    }
    if (v.empty() || v.front() != literal.front()) return false;
    literal.remove_prefix(1);
    v.remove_prefix(1);
  }
  *value = v;
  return true;
}

// A signed hour offset as zone abbreviations write it ("+03", "-5"); its
// length, or 0.
size_t SignedHourOffset(std::string_view s, int* offset) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  size_t n = 1;
  int hours = 0;
  while (n < s.size() && IsDigit(s[n]) && hours <= 23) hours = hours * 10 + (s[n++] - '0');
  if (n == 1 || hours > 23) return 0;
  *offset = (s[0] == '-' ? -hours : hours) * 3600;
  return n;
}

// "+hhmm", as the zone name element writes a zone without an abbreviation;
// its length (5), or 0.
size_t SignedHourMinuteOffset(std::string_view s, int* offset) {
  if (s.size() < 5 || (s[0] != '+' && s[0] != '-')) return 0;
  for (size_t i = 1; i < 5; ++i) {
    if (!IsDigit(s[i])) return 0;
  }
  if (s.size() > 5 && IsDigit(s[5])) return 0;
  const int hours = (s[1] - '0') * 10 + (s[2] - '0');
  const int minutes = (s[3] - '0') * 10 + (s[4] - '0');
  if (hours > 23 || minutes > 59) return 0;
  *offset = (s[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return 5;
}

// The length of a zone abbreviation at the start of s, or 0: three capital
// letters, four or five ending in "T", a few known exceptions, "GMT" with an
// optional hour offset, or a bare signed offset ("+03", "+0530"). Sets
// *offset and *known when the text tells the offset.
size_t ZoneAbbreviation(std::string_view s, int* offset, bool* known) {
  *known = false;
  if (s.starts_with("GMT")) {
    *known = true;
    *offset = 0;
    return 3 + SignedHourOffset(s.substr(3), offset);
  }
  if (const size_t n = SignedHourMinuteOffset(s, offset)) {
    *known = true;
    return n;
  }
  if (const size_t n = SignedHourOffset(s, offset)) {
    *known = true;
    return n;
  }
  if (s.starts_with("ChST") || s.starts_with("MeST") || s.starts_with("WITA")) return 4;
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  if (upper == 3) return 3;
  if ((upper == 4 || upper == 5) && s[upper - 1] == 'T') return upper;
  return 0;
}

// The state of one Parse call.
class Reader {
 public:
  Reader(const Layout& layout, std::string_view value)
      : layout_(layout), value_(value), rest_(value) {}

  errors::Result<Parsed> Run();

 private:
  // The result of one step: ok, a "cannot parse" fault, or a fault of the
  // value's meaning ("month out of range").
  struct Step {
    bool ok = true;
    std::string_view fault;  // the meaning fault, when set
  };
  static Step Bad() { return {false, {}}; }
  static Step Refuse(std::string_view fault) { return {false, fault}; }

  Step ReadChunk(size_t index);
  Step Number(int* field, std::optional<int> v, int lo, int hi, std::string_view out_of_range);
  Step NumericZone(Element e);
  Step ZoneName();
  Step VariableFraction();
  Step Finish();
  errors::Error Fault(std::string_view rest, std::string_view element) const;
  errors::Error MeaningFault(std::string_view what) const;

  const Layout& layout_;
  std::string_view value_;
  std::string_view rest_;
  Parsed p_;
  std::optional<int> month_, day_, yday_;
  bool pm_ = false, am_ = false;
};

errors::Error Reader::Fault(std::string_view rest, std::string_view element) const {
  return errors::Error("parsing time " + text::Quote(value_) + " as " +
                           text::Quote(layout_.text()) + ": cannot parse " + text::Quote(rest) +
                           " as " + text::Quote(element),
                       errors::Code::kInvalid);
}

errors::Error Reader::MeaningFault(std::string_view what) const {
  return errors::Error("parsing time " + text::Quote(value_) + ": " + std::string(what),
                       errors::Code::kInvalid);
}

Reader::Step Reader::Number(int* field, std::optional<int> v, int lo, int hi,
                            std::string_view out_of_range) {
  if (!v) return Bad();
  if (*v < lo || *v > hi) return Refuse(out_of_range);
  *field = *v;
  return {};
}

Reader::Step Reader::NumericZone(Element e) {
  using E = Element;
  const bool iso = e >= E::kISOZone && e <= E::kISOZoneColonSeconds;
  p_.has_zone = true;
  if (iso && !rest_.empty() && rest_.front() == 'Z') {
    rest_.remove_prefix(1);
    p_.has_offset = true;
    p_.offset_seconds = 0;
    return {};
  }
  if (rest_.empty() || (rest_.front() != '+' && rest_.front() != '-')) return Bad();
  const bool negative = rest_.front() == '-';
  rest_.remove_prefix(1);
  const bool colon = e == E::kISOZoneColon || e == E::kNumZoneColon ||
                     e == E::kISOZoneColonSeconds || e == E::kNumZoneColonSeconds;
  const bool short_form = e == E::kISOZoneShort || e == E::kNumZoneShort;
  const bool with_seconds = e == E::kISOZoneSeconds || e == E::kNumZoneSeconds ||
                            e == E::kISOZoneColonSeconds || e == E::kNumZoneColonSeconds;
  auto separator = [&] {
    if (!colon) return true;
    if (rest_.empty() || rest_.front() != ':') return false;
    rest_.remove_prefix(1);
    return true;
  };
  std::optional<int> hours = Digits(&rest_, 2), minutes = 0, seconds = 0;
  if (!hours) return Bad();
  if (!short_form && (!separator() || !(minutes = Digits(&rest_, 2)))) return Bad();
  if (with_seconds && (!separator() || !(seconds = Digits(&rest_, 2)))) return Bad();
  if (*hours > 23) return Refuse("time zone offset hour out of range");
  if (*minutes > 59) return Refuse("time zone offset minute out of range");
  if (*seconds > 59) return Refuse("time zone offset second out of range");
  const int offset = *hours * 3600 + *minutes * 60 + *seconds;
  p_.has_offset = true;
  p_.offset_seconds = negative ? -offset : offset;
  return {};
}

Reader::Step Reader::ZoneName() {
  p_.has_zone = true;
  if (rest_.starts_with("UTC")) {
    rest_.remove_prefix(3);
    p_.zone = "UTC";
    p_.has_offset = true;
    p_.offset_seconds = 0;
    return {};
  }
  int offset = 0;
  bool known = false;
  const size_t n = ZoneAbbreviation(rest_, &offset, &known);
  if (n == 0) return Bad();
  p_.zone = std::string(rest_.substr(0, n));
  rest_.remove_prefix(n);
  p_.has_offset = known;
  p_.offset_seconds = known ? offset : 0;
  return {};
}

// An optional fraction: a "." or "," and digits, else nothing.
Reader::Step Reader::VariableFraction() {
  if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !IsDigit(rest_[1])) return {};
  size_t n = 1;
  while (n < rest_.size() && IsDigit(rest_[n])) ++n;
  p_.nanosecond = FractionNanos(rest_.substr(1, n - 1));
  rest_.remove_prefix(n);
  return {};
}

Reader::Step Reader::ReadChunk(size_t index) {
  using E = Element;
  const LayoutChunk& chunk = layout_.chunks()[index];
  switch (chunk.element) {
    case E::kLiteral:
      return SkipLiteral(&rest_, layout_.ChunkText(chunk)) ? Step{} : Bad();
    case E::kLongYear: {
      const std::optional<int> y = Digits(&rest_, 4);
      if (!y) return Bad();
      p_.year = *y;
      p_.has_year = p_.has_date = true;
      return {};
    }
    case E::kYear: {
      const std::optional<int> y = Digits(&rest_, 2);
      if (!y) return Bad();
      p_.year = *y >= 69 ? 1900 + *y : 2000 + *y;
      p_.has_year = p_.has_date = true;
      return {};
    }
    case E::kLongMonth:
    case E::kMonth: {
      const std::optional<int> m = LookupName(&rest_, names::kMonths, chunk.element == E::kMonth);
      if (!m) return Bad();
      month_ = *m + 1;
      p_.has_date = true;
      return {};
    }
    case E::kNumMonth:
    case E::kZeroMonth: {
      int m = 0;
      const Step s = Number(&m, TwoDigits(&rest_, chunk.element == E::kZeroMonth), 1, 12,
                            "month out of range");
      if (s.ok) month_ = m, p_.has_date = true;
      return s;
    }
    case E::kLongWeekday:
    case E::kWeekday:
      return LookupName(&rest_, names::kWeekdays, chunk.element == E::kWeekday) ? Step{} : Bad();
    case E::kDay:
    case E::kUnderDay:
    case E::kZeroDay: {
      if (chunk.element == E::kUnderDay && rest_.starts_with(' ')) rest_.remove_prefix(1);
      int d = 0;
      const Step s =
          Number(&d, TwoDigits(&rest_, chunk.element == E::kZeroDay), 1, 31, "day out of range");
      if (s.ok) day_ = d, p_.has_date = true;
      return s;
    }
    case E::kUnderYearDay:
    case E::kZeroYearDay: {
      for (int i = 0; i < 2 && chunk.element == E::kUnderYearDay && rest_.starts_with(' '); ++i)
        rest_.remove_prefix(1);
      int d = 0;
      const Step s = Number(&d, ThreeDigits(&rest_, chunk.element == E::kZeroYearDay), 1, 366,
                            "day-of-year out of range");
      if (s.ok) yday_ = d, p_.has_date = true;
      return s;
    }
    case E::kHour:
      return Number(&p_.hour, TwoDigits(&rest_, false), 0, 23, "hour out of range");
    case E::kHour12:
    case E::kZeroHour12:
      return Number(&p_.hour, TwoDigits(&rest_, chunk.element == E::kZeroHour12), 0, 12,
                    "hour out of range");
    case E::kMinute:
    case E::kZeroMinute:
      return Number(&p_.minute, TwoDigits(&rest_, chunk.element == E::kZeroMinute), 0, 59,
                    "minute out of range");
    case E::kSecond:
    case E::kZeroSecond: {
      const Step s = Number(&p_.second, TwoDigits(&rest_, chunk.element == E::kZeroSecond), 0, 59,
                            "second out of range");
      // A fraction in the value that the layout does not write is read too.
      const bool fraction_next = index + 1 < layout_.chunks().size() &&
                                 (layout_.chunks()[index + 1].element == E::kFixedFraction ||
                                  layout_.chunks()[index + 1].element == E::kVariableFraction);
      if (!s.ok || fraction_next) return s;
      return VariableFraction();
    }
    case E::kUpperPM:
    case E::kLowerPM: {
      const bool upper = chunk.element == E::kUpperPM;
      if (rest_.starts_with(upper ? "PM" : "pm")) {
        pm_ = true;
      } else if (rest_.starts_with(upper ? "AM" : "am")) {
        am_ = true;
      } else {
        return Bad();
      }
      rest_.remove_prefix(2);
      return {};
    }
    case E::kZoneName:
      return ZoneName();
    case E::kFixedFraction: {
      if (rest_.empty() || (rest_[0] != '.' && rest_[0] != ',')) return Bad();
      std::string_view digits = rest_.substr(1);
      if (!Digits(&digits, chunk.digits)) return Bad();
      p_.nanosecond = FractionNanos(rest_.substr(1, chunk.digits));
      rest_.remove_prefix(1 + chunk.digits);
      return {};
    }
    case E::kVariableFraction:
      return VariableFraction();
    default:
      return NumericZone(chunk.element);
  }
}

// Applies AM/PM and the day of the year, and checks the day against the
// month (and the year when one was read; a missing year allows 29 February).
Reader::Step Reader::Finish() {
  if (pm_ && p_.hour < 12) p_.hour += 12;
  if (am_ && p_.hour == 12) p_.hour = 0;
  if (yday_) {
    const int64_t first = DaysFromCivil(p_.year, 1, 1);
    if (*yday_ > (IsLeapYear(p_.year) ? 366 : 365)) return Refuse("day-of-year out of range");
    const Civil c = CivilFromDays(first + *yday_ - 1);
    if (month_ && *month_ != c.month) return Refuse("day-of-year does not match month");
    if (day_ && *day_ != c.day) return Refuse("day-of-year does not match day");
    month_ = c.month;
    day_ = c.day;
  }
  p_.month = month_.value_or(1);
  p_.day = day_.value_or(1);
  if (p_.day > DaysInMonth(p_.year, p_.month)) return Refuse("day out of range");
  return {};
}

errors::Result<Parsed> Reader::Run() {
  const auto& chunks = layout_.chunks();
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string_view at = rest_;
    const Step s = ReadChunk(i);
    if (!s.fault.empty()) return errors::Fail(MeaningFault(s.fault));
    if (!s.ok) return errors::Fail(Fault(at, layout_.ChunkText(chunks[i])));
  }
  if (!rest_.empty()) return errors::Fail(MeaningFault("extra text: " + text::Quote(rest_)));
  if (const Step s = Finish(); !s.ok) return errors::Fail(MeaningFault(s.fault));
  return std::move(p_);
}

// The value of the classic syslog layout in its usual shape, "Dec 17
// 02:46:28" or "Dec  7 02:46:28", read without walking the layout: what the
// Reader gives for it. Nothing for any other shape or for a field out of
// range, which the Reader reads (or refuses with its reason).
std::optional<Parsed> ReadClassicSyslog(std::string_view v) {
  constexpr std::string_view kShape = "Mmm dd dd:dd:dd";
  if (v.size() != kShape.size()) return std::nullopt;
  for (size_t i = 3; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? IsDigit(v[i]) || (i == 4 && v[i] == ' ') : v[i] == kShape[i];
    if (!ok) return std::nullopt;
  }
  // The month's three letters folded, against the names' own, as one word.
  const auto word = [](std::string_view s) {
    return static_cast<uint32_t>(LowerASCII(s[0])) | static_cast<uint32_t>(LowerASCII(s[1])) << 8 |
           static_cast<uint32_t>(LowerASCII(s[2])) << 16;
  };
  const uint32_t name = word(v);
  int month = 0;
  while (month < 12 && word(names::kMonths[static_cast<size_t>(month)]) != name) ++month;
  if (month == 12) return std::nullopt;
  auto two = [&](size_t at) { return (v[at] == ' ' ? 0 : v[at] - '0') * 10 + (v[at + 1] - '0'); };
  Parsed p;
  p.month = month + 1;
  p.day = two(4);
  p.hour = two(7);
  p.minute = two(10);
  p.second = two(13);
  p.has_date = true;
  // A missing year allows 29 February, as the Reader's check does.
  if (p.day < 1 || p.day > DaysInMonth(p.year, p.month) || p.hour > 23 || p.minute > 59 ||
      p.second > 59) {
    return std::nullopt;
  }
  return p;
}

}  // namespace

errors::Result<Parsed> Parse(const Layout& layout, std::string_view value) {
  if (layout.IsClassicSyslog()) {
    if (std::optional<Parsed> p = ReadClassicSyslog(value)) return std::move(*p);
  }
  return Reader(layout, value).Run();
}

}  // namespace korvantile::timefmt
