/*
 * Turns a layout text into an ordered list of chunks and answers questions about it from that
 * list. Compile walks the text once, asking MatchElement at each position whether an element
 * starts there; bytes that match nothing gather into a literal, which is stored just before the
 * next element or at the end. The chunks therefore cover the text without gaps or overlaps. They
 * hold offsets into the layout's own copy of the text, and ChunkText turns these back into
 * characters. The Has queries pass small predicates on Element to HasAny.
 */
#include "internal/timefmt/layout.h"

namespace korvantile::timefmt {
namespace {

// The stamp syslog daemons write, read on Parse's shortcut.
constexpr std::string_view kClassicSyslog = "Jan _2 15:04:05";

// The longest fraction the notation has: nanoseconds.
constexpr size_t kMaxFractionDigits = 9;

// What a matcher found at the start of its input. Compile advances by size, so a real match must
// have a size above zero; digits is set for fractions alone.
struct Match {
  Element element = Element::kLiteral;
  size_t size = 0;  // 0: no element starts here
  uint8_t digits = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

// Decides where a fraction may follow. Month names and the fractions themselves are left out, so
// in "05.000.000" the second run stays literal.
bool IsNumeric(Element e) {
  switch (e) {
    case Element::kLongYear:
    case Element::kYear:
    case Element::kNumMonth:
    case Element::kZeroMonth:
    case Element::kDay:
    case Element::kUnderDay:
    case Element::kZeroDay:
    case Element::kUnderYearDay:
    case Element::kZeroYearDay:
    case Element::kHour:
    case Element::kHour12:
    case Element::kZeroHour12:
    case Element::kMinute:
    case Element::kZeroMinute:
    case Element::kSecond:
    case Element::kZeroSecond:
      return true;
    default:
      return false;
  }
}

// Relies on the order of Element: the zone name and the ten offset forms must stay contiguous
// between these two ends.
bool IsZone(Element e) { return e >= Element::kZoneName && e <= Element::kNumZoneColonSeconds; }

// Weekday names do not count, as they fix no date: "Mon 15:04" has none.
bool IsDate(Element e) {
  switch (e) {
    case Element::kLongYear:
    case Element::kYear:
    case Element::kLongMonth:
    case Element::kMonth:
    case Element::kNumMonth:
    case Element::kZeroMonth:
    case Element::kDay:
    case Element::kUnderDay:
    case Element::kZeroDay:
    case Element::kUnderYearDay:
    case Element::kZeroYearDay:
      return true;
    default:
      return false;
  }
}

bool IsYear(Element e) { return e == Element::kLongYear || e == Element::kYear; }

// The first of the candidates (longest first) that s starts with.
struct Candidate {
  std::string_view text;
  Element element;
};
template <size_t N>
Match FirstOf(std::string_view s, const Candidate (&candidates)[N]) {
  // The first hit wins, so a candidate must stand before any other that is a prefix of it.
  for (const Candidate& c : candidates) {
    if (s.starts_with(c.text)) return {c.element, c.text.size()};
  }
  return {};
}

Match MatchZone(std::string_view s) {
  // "-070000" comes before "-0700" and "-07" last; in the reverse order "-0700" would match as
  // "-07" and leave "00" as literal text.
  static constexpr Candidate kNumeric[] = {
      {"-070000", Element::kNumZoneSeconds}, {"-07:00:00", Element::kNumZoneColonSeconds},
      {"-0700", Element::kNumZone},          {"-07:00", Element::kNumZoneColon},
      {"-07", Element::kNumZoneShort},
  };
  static constexpr Candidate kISO[] = {
      {"Z070000", Element::kISOZoneSeconds}, {"Z07:00:00", Element::kISOZoneColonSeconds},
      {"Z0700", Element::kISOZone},          {"Z07:00", Element::kISOZoneColon},
      {"Z07", Element::kISOZoneShort},
  };
  // Anything not starting with "-" is tried as a Z form; the caller passes just those two first
  // characters.
  return s.front() == '-' ? FirstOf(s, kNumeric) : FirstOf(s, kISO);
}

// A "." or "," then a run of one digit kind, not followed by another digit.
Match MatchFraction(std::string_view s) {
  if (s.size() < 2 || (s[1] != '0' && s[1] != '9')) return {};
  size_t end = 1;
  while (end < s.size() && s[end] == s[1]) ++end;
  const size_t digits = end - 1;
  // A mixed or overlong run is refused whole, not shortened: "05.0001" has three zeros and then a
  // 1, so its "." becomes literal. The limit of nine also keeps the count within uint8_t.
  if ((end < s.size() && IsDigit(s[end])) || digits > kMaxFractionDigits) return {};
  return {s[1] == '0' ? Element::kFixedFraction : Element::kVariableFraction, end,
          static_cast<uint8_t>(digits)};
}

// The element that starts s, if any. after_numeric: the text before s ends
// with a numeric element, which a fraction must follow.
Match MatchElement(std::string_view s, bool after_numeric) {
  // Needs a non-empty s, which the loop condition in Compile provides.
  switch (s.front()) {
    case 'J':
      if (s.starts_with("January")) return {Element::kLongMonth, 7};
      // The next character decides between element and word: "JanX" starts with the month, "Janet"
      // does not.
      if (s.starts_with("Jan") && !(s.size() > 3 && IsLower(s[3]))) return {Element::kMonth, 3};
      return {};
    case 'M':
      if (s.starts_with("Monday")) return {Element::kLongWeekday, 6};
      if (s.starts_with("Mon") && !(s.size() > 3 && IsLower(s[3]))) return {Element::kWeekday, 3};
      if (s.starts_with("MST")) return {Element::kZoneName, 3};
      return {};
    case '0': {
      // None of these is a prefix of another, so their order is free. A "0" that starts none of
      // them stays literal.
      static constexpr Candidate kZero[] = {
          {"01", Element::kZeroMonth},    {"02", Element::kZeroDay},
          {"03", Element::kZeroHour12},   {"04", Element::kZeroMinute},
          {"05", Element::kZeroSecond},   {"06", Element::kYear},
          {"002", Element::kZeroYearDay},
      };
      return FirstOf(s, kZero);
    }
    case '1':
      // The two-digit form is tried first, so "151" splits into "15" and "1".
      if (s.starts_with("15")) return {Element::kHour, 2};
      return {Element::kNumMonth, 1};
    case '2':
      if (s.starts_with("2006")) return {Element::kLongYear, 4};
      return {Element::kDay, 1};
    case '_':
      // "_2006" is a literal "_" before the year.
      if (s.starts_with("_2") && !s.starts_with("_2006")) return {Element::kUnderDay, 2};
      // The test above cannot take this text, because its second character is "_" and not "2".
      if (s.starts_with("__2")) return {Element::kUnderYearDay, 3};
      return {};
    case '3':
      return {Element::kHour12, 1};
    case '4':
      return {Element::kMinute, 1};
    case '5':
      return {Element::kSecond, 1};
    case 'P':
      if (s.starts_with("PM")) return {Element::kUpperPM, 2};
      return {};
    case 'p':
      if (s.starts_with("pm")) return {Element::kLowerPM, 2};
      return {};
    case '-':
    case 'Z':
      return MatchZone(s);
    case '.':
    case ',':
      // Without a number before it, the separator is plain punctuation, as in "05 .000".
      return after_numeric ? MatchFraction(s) : Match{};
    default:
      return {};
  }
}

}  // namespace

Layout Layout::Compile(std::string_view text) {
  Layout layout;
  layout.text_ = std::string(text);
  layout.classic_syslog_ = text == kClassicSyslog;
  auto& chunks = layout.chunks_;
  // The bytes from literal_start up to i are text that no element has claimed yet.
  size_t literal_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    // With no literal pending, the last chunk ends exactly at i. A single blank in between makes
    // this false.
    const bool after_numeric =
        literal_start == i && !chunks.empty() && IsNumeric(chunks.back().element);
    const Match m = MatchElement(text.substr(i), after_numeric);
    if (m.size == 0) {
      ++i;
      continue;
    }
    // The pending literal goes in before the element, which keeps the chunks in text order;
    // adjacent elements leave no empty literal between them.
    if (literal_start < i) {
      chunks.push_back({Element::kLiteral, static_cast<uint32_t>(literal_start),
                        static_cast<uint32_t>(i - literal_start)});
    }
    // The last value is the first byte of the element. For a fraction that is its "." or ",",
    // which the writer puts out again.
    chunks.push_back(
        {m.element, static_cast<uint32_t>(i), static_cast<uint32_t>(m.size), m.digits, text[i]});
    i += m.size;
    literal_start = i;
  }
  // Text after the last element, or the whole text when it has no elements.
  if (literal_start < text.size()) {
    chunks.push_back({Element::kLiteral, static_cast<uint32_t>(literal_start),
                      static_cast<uint32_t>(text.size() - literal_start)});
  }
  return layout;
}

// A plain function pointer is enough because the predicates capture nothing. An empty layout
// answers false.
bool Layout::HasAny(bool (*pred)(Element)) const {
  for (const LayoutChunk& c : chunks_) {
    if (pred(c.element)) return true;
  }
  return false;
}

bool Layout::HasElements() const {
  return HasAny([](Element e) { return e != Element::kLiteral; });
}
bool Layout::HasYear() const { return HasAny(IsYear); }
bool Layout::HasZone() const { return HasAny(IsZone); }
bool Layout::HasDate() const { return HasAny(IsDate); }

std::string_view Layout::ChunkText(const LayoutChunk& chunk) const {
  // The view points into text_, so it must not outlive this Layout, and the chunk must come from
  // the same Layout.
  return std::string_view(text_).substr(chunk.begin, chunk.size);
}

}  // namespace korvantile::timefmt
