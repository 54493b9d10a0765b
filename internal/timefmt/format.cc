// Writing a Time by a Layout, and the RFC 3339 writers.
#include <cstdint>

#include "internal/timefmt/names.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::timefmt {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Appends v in decimal, zero-padded to at least width digits, with a leading
// "-" for negative values.
void AppendInt(std::string* out, int64_t v, int width) {
  // The magnitude is taken in unsigned arithmetic, where 0 - u wraps by definition. For INT64_MIN
  // u becomes 2^63, a value that negating v itself could not represent.
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    out->push_back('-');
    u = 0 - u;
  }
  // A uint64_t has at most 20 decimal digits, so 24 bytes hold any value. The digits come out
  // lowest first and are written back in reverse.
  char buf[24];
  int n = 0;
  // The body runs before the test, so zero still gives one digit.
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The padding counts digits and not the sign: -5 at width 2 becomes "-05".
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

// Appends the nanoseconds as a fraction of `digits` digits (truncated); the
// variable form drops trailing zeros, and writes nothing for zero.
void AppendFraction(std::string* out, int nanos, const LayoutChunk& chunk) {
  const bool variable = chunk.element == Element::kVariableFraction;
  if (variable && nanos == 0) return;
  // The nine digits are filled with their leading zeros, so 5000000 gives "005000000" and a cut
  // after n digits truncates. This needs nanos within 0 to 999999999.
  char digits[9];
  int v = nanos;
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = chunk.digits;
  if (variable) {
    while (n > 0 && digits[n - 1] == '0') --n;
    // A non-zero value can still vanish at the layout's precision: 1 ns under ".999" leaves "000",
    // which strips to nothing, so the separator must be dropped as well.
    if (n == 0) return;
  }
  out->push_back(chunk.separator);
  out->append(digits, static_cast<size_t>(n));
}

// A range test that relies on the Z forms standing together in Element, from kISOZone to
// kISOZoneColonSeconds.
bool IsISOZone(Element e) { return e >= Element::kISOZone && e <= Element::kISOZoneColonSeconds; }

void AppendNumericZone(std::string* out, int offset, Element e) {
  // A zero offset becomes "Z" just for the Z forms; "-0700" goes on and writes "+0000".
  if (offset == 0 && IsISOZone(e)) {
    out->push_back('Z');
    return;
  }
  // The sign is written once here and the fields below divide the magnitude, so -12600 gives
  // "-0330" with no sign on the minutes.
  out->push_back(offset < 0 ? '-' : '+');
  // Widened first: the magnitude of INT_MIN does not fit an int.
  const int64_t abs = offset < 0 ? -static_cast<int64_t>(offset) : offset;
  const bool colon = e == Element::kISOZoneColon || e == Element::kNumZoneColon ||
                     e == Element::kISOZoneColonSeconds || e == Element::kNumZoneColonSeconds;
  const bool short_form = e == Element::kISOZoneShort || e == Element::kNumZoneShort;
  const bool seconds = e == Element::kISOZoneSeconds || e == Element::kNumZoneSeconds ||
                       e == Element::kISOZoneColonSeconds || e == Element::kNumZoneColonSeconds;
  AppendInt(out, abs / 3600, 2);
  // Parts finer than the element are cut off, not rounded: 19845 (5:30:45) is "+05" in the short
  // form and "+0530" without seconds.
  if (short_form) return;
  if (colon) out->push_back(':');
  AppendInt(out, abs / 60 % 60, 2);
  if (!seconds) return;
  if (colon) out->push_back(':');
  AppendInt(out, abs % 60, 2);
}

// A stored abbreviation wins over the offset. Without one, zero is written as "UTC" and another
// offset in the "-0700" form, for example "+0100" for 3600.
void AppendZoneName(std::string* out, const Time& t) {
  if (!t.zone.empty()) {
    out->append(t.zone);
  } else if (t.offset_seconds == 0) {
    out->append("UTC");
  } else {
    AppendNumericZone(out, t.offset_seconds, Element::kNumZone);
  }
}

// Hours 0 and 12 both show as 12, and 13 shows as 1.
int Hour12(int hour) { return hour % 12 == 0 ? 12 : hour % 12; }

void AppendElement(std::string* out, const Layout& layout, const LayoutChunk& chunk, const Civil& c,
                   const Time& t) {
  // Both names are looked up before the switch, even for a literal chunk, so c must hold a month
  // of 1 to 12 and a weekday of 0 to 6.
  const std::string_view month = names::kMonths[static_cast<size_t>(c.month - 1)];
  const std::string_view weekday = names::kWeekdays[static_cast<size_t>(c.weekday)];
  switch (chunk.element) {
    case Element::kLiteral:
      out->append(layout.ChunkText(chunk));
      break;
    case Element::kLongYear:
      AppendInt(out, c.year, 4);
      break;
    case Element::kYear:
      // The remainder takes the sign of the year, so it is shifted into 0 to 99: year -1 gives -1,
      // then 99.
      AppendInt(out, (c.year % 100 + 100) % 100, 2);
      break;
    case Element::kLongMonth:
      out->append(month);
      break;
    case Element::kMonth:
      out->append(month.substr(0, 3));
      break;
    case Element::kNumMonth:
      AppendInt(out, c.month, 1);
      break;
    case Element::kZeroMonth:
      AppendInt(out, c.month, 2);
      break;
    case Element::kLongWeekday:
      out->append(weekday);
      break;
    case Element::kWeekday:
      out->append(weekday.substr(0, 3));
      break;
    case Element::kDay:
      AppendInt(out, c.day, 1);
      break;
    case Element::kUnderDay:
      if (c.day < 10) out->push_back(' ');
      AppendInt(out, c.day, 1);
      break;
    case Element::kZeroDay:
      AppendInt(out, c.day, 2);
      break;
    case Element::kUnderYearDay:
      // The two tests add up to a width of three: day 5 gets two blanks, day 45 one, day 280 none.
      if (c.yday < 100) out->push_back(' ');
      if (c.yday < 10) out->push_back(' ');
      AppendInt(out, c.yday, 1);
      break;
    case Element::kZeroYearDay:
      AppendInt(out, c.yday, 3);
      break;
    case Element::kHour:
      AppendInt(out, c.hour, 2);
      break;
    case Element::kHour12:
      AppendInt(out, Hour12(c.hour), 1);
      break;
    case Element::kZeroHour12:
      AppendInt(out, Hour12(c.hour), 2);
      break;
    case Element::kMinute:
      AppendInt(out, c.minute, 1);
      break;
    case Element::kZeroMinute:
      AppendInt(out, c.minute, 2);
      break;
    case Element::kSecond:
      AppendInt(out, c.second, 1);
      break;
    case Element::kZeroSecond:
      AppendInt(out, c.second, 2);
      break;
    case Element::kUpperPM:
      out->append(c.hour >= 12 ? "PM" : "AM");
      break;
    case Element::kLowerPM:
      out->append(c.hour >= 12 ? "pm" : "am");
      break;
    case Element::kZoneName:
      AppendZoneName(out, t);
      break;
    case Element::kFixedFraction:
    case Element::kVariableFraction:
      AppendFraction(out, c.nanosecond, chunk);
      break;
    // What remains here is the ten numeric offset forms. A new Element without its own case would
    // also be written as an offset.
    default:
      AppendNumericZone(out, t.offset_seconds, chunk.element);
      break;
  }
}

}  // namespace

void AppendFormat(std::string* out, const Layout& layout, const Time& t) {
  // The civil fields are worked out once and shared by the chunks, so the pieces describe the same
  // instant. Text already in *out is kept.
  const Civil c = ToCivil(t);
  for (const LayoutChunk& chunk : layout.chunks()) AppendElement(out, layout, chunk, c, t);
}

std::string Format(const Layout& layout, const Time& t) {
  std::string out;
  AppendFormat(&out, layout, t);
  return out;
}

std::string FormatRFC3339(int64_t unix_seconds) {
  // Worked from the day count, so any int64 second count prints.
  int64_t days = unix_seconds / kSecondsPerDay;
  int64_t of_day = unix_seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before the epoch leave a negative remainder. For -1,
  // day 0 and -1 become day -1 and 86399, which prints as 1969-12-31T23:59:59Z.
  if (of_day < 0) {
    of_day += kSecondsPerDay;
    --days;
  }
  const Civil c = CivilFromDays(days);
  std::string out;
  // A four-digit year takes exactly 20 characters; a longer one makes the string grow.
  out.reserve(20);
  AppendInt(&out, c.year, 4);
  out.push_back('-');
  AppendInt(&out, c.month, 2);
  out.push_back('-');
  AppendInt(&out, c.day, 2);
  out.push_back('T');
  AppendInt(&out, of_day / 3600, 2);
  out.push_back(':');
  AppendInt(&out, of_day / 60 % 60, 2);
  out.push_back(':');
  AppendInt(&out, of_day % 60, 2);
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Nano(const Time& t) {
  // Compiled on the first call and then reused; the language makes this initialization happen once
  // even with concurrent callers.
  static const Layout kLayout = Layout::Compile(kRFC3339Nano);
  return Format(kLayout, t);
}

}  // namespace korvantile::timefmt
