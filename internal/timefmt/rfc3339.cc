// Reading RFC 3339 times strictly.
#include <optional>

#include "internal/text/quote.h"
#include "internal/timefmt/instant.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::timefmt {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Fields {
  int64_t seconds = 0;  // Unix seconds
  int nanosecond = 0;
  int offset_seconds = 0;
};

// Walks the value one element at a time; on a mismatch it names the element
// of the layout that was expected and the text found there.
class Reader {
 public:
  explicit Reader(std::string_view value) : value_(value), rest_(value) {}

  errors::Result<Fields> Run();

 private:
  bool Number(size_t digits, int* out);
  bool Char(char a, char b);
  errors::Error Cannot(std::string_view element) const;
  errors::Error Refuse(std::string_view what) const;

  // Kept whole for the messages, while rest_ shrinks from the front as elements are read. Both are
  // views, so the caller's text must outlive the Reader.
  std::string_view value_;
  std::string_view rest_;
};

// Reads exactly that many digits, with no sign or blank allowed. On failure rest_ and *out stay
// untouched, so Cannot quotes the element from its first character: "8:00:00Z" for a one-digit
// hour.
bool Reader::Number(size_t digits, int* out) {
  if (rest_.size() < digits) return false;
  int v = 0;
  for (size_t i = 0; i < digits; ++i) {
    if (!IsDigit(rest_[i])) return false;
    v = v * 10 + (rest_[i] - '0');
  }
  rest_.remove_prefix(digits);
  *out = v;
  return true;
}

// Takes one character that is either a or b, and does not tell which; callers that care must look
// at rest_ first.
bool Reader::Char(char a, char b) {
  if (rest_.empty() || (rest_.front() != a && rest_.front() != b)) return false;
  rest_.remove_prefix(1);
  return true;
}

errors::Error Reader::Cannot(std::string_view element) const {
  return errors::Error("parsing time " + text::Quote(value_) + " as " + text::Quote(kRFC3339) +
                           ": cannot parse " + text::Quote(rest_) + " as " + text::Quote(element),
                       errors::Code::kInvalid);
}

// For a value whose text has the right shape but whose content is refused, so no layout element is
// named.
errors::Error Reader::Refuse(std::string_view what) const {
  return errors::Error("parsing time " + text::Quote(value_) + ": " + std::string(what),
                       errors::Code::kInvalid);
}

// Checks the shape from left to right and the date and clock ranges only after the whole value is
// read. The zone's ranges are checked as soon as it is read, so month 13 with offset +24:00 is
// reported as a bad offset hour.
errors::Result<Fields> Reader::Run() {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Number(4, &year)) return errors::Fail(Cannot("2006"));
  if (!Char('-', '-')) return errors::Fail(Cannot("-"));
  if (!Number(2, &month)) return errors::Fail(Cannot("01"));
  if (!Char('-', '-')) return errors::Fail(Cannot("-"));
  if (!Number(2, &day)) return errors::Fail(Cannot("02"));
  if (!Char('T', 't')) return errors::Fail(Cannot("T"));
  if (!Number(2, &hour)) return errors::Fail(Cannot("15"));
  if (!Char(':', ':')) return errors::Fail(Cannot(":"));
  if (!Number(2, &minute)) return errors::Fail(Cannot("04"));
  if (!Char(':', ':')) return errors::Fail(Cannot(":"));
  if (!Number(2, &second)) return errors::Fail(Cannot("05"));
  Fields f;
  // A dot counts only with a digit after it. Otherwise it stays in rest_ and the zone step refuses
  // it, quoting ".Z".
  if (rest_.size() >= 2 && rest_[0] == '.' && IsDigit(rest_[1])) {
    rest_.remove_prefix(1);
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
    // nine digits scale is 0: further digits are consumed but add nothing, which truncates rather
    // than rounds and keeps the sum below one second.
    int scale = instant::kNanosPerSecond / 10;
    for (; !rest_.empty() && IsDigit(rest_.front()); rest_.remove_prefix(1), scale /= 10) {
      f.nanosecond += (rest_.front() - '0') * scale;
    }
  }
  if (!Char('Z', 'z')) {
    // Char and Number may consume part of a zone before it fails. Going back to this point lets
    // the message quote all of "+0200", not just "00".
    const std::string_view zone_at = rest_;
    int zone_hour = 0, zone_minute = 0;
    // Must be read before Char consumes the sign.
    const bool negative = !rest_.empty() && rest_.front() == '-';
    if (!Char('+', '-') || !Number(2, &zone_hour) || !Char(':', ':') || !Number(2, &zone_minute)) {
      rest_ = zone_at;
      return errors::Fail(Cannot("Z07:00"));
    }
    if (zone_hour > 23) return errors::Fail(Refuse("time zone offset hour out of range"));
    if (zone_minute > 59) return errors::Fail(Refuse("time zone offset minute out of range"));
    // The sign covers hours and minutes together, so "-00:30" gives -1800 although its hour is 0.
    f.offset_seconds = (negative ? -1 : 1) * (zone_hour * 3600 + zone_minute * 60);
  }
  if (!rest_.empty()) return errors::Fail(Refuse("extra text: " + text::Quote(rest_)));
  if (month < 1 || month > 12) return errors::Fail(Refuse("month out of range"));
  if (day < 1 || day > DaysInMonth(year, month)) return errors::Fail(Refuse("day out of range"));
  // Number reads no sign, so the clock fields cannot be negative and only upper bounds need a
  // check.
  if (hour > 23) return errors::Fail(Refuse("hour out of range"));
  if (minute > 59) return errors::Fail(Refuse("minute out of range"));
  if (second > 59) return errors::Fail(Refuse("second out of range"));
  // Four-digit years keep the day count far inside int64.
  f.seconds = *instant::UnixSeconds(year, month, day, hour, minute, second, f.offset_seconds);
  return f;
}

}  // namespace

// Dropping the fraction rounds toward the earlier second, also before 1970: 23:59:59.25 on
// 1969-12-31 gives -1.
errors::Result<int64_t> ParseRFC3339Seconds(std::string_view value) {
  errors::Result<Fields> f = Reader(value).Run();
  if (!f) return std::unexpected(std::move(f.error()));
  return f->seconds;
}

errors::Result<Time> ParseRFC3339(std::string_view value) {
  errors::Result<Fields> f = Reader(value).Run();
  if (!f) return std::unexpected(std::move(f.error()));
  // Years that fit in Unix seconds can still overflow int64 nanoseconds, so this form refuses
  // values that ParseRFC3339Seconds accepts.
  const std::optional<int64_t> nanos = instant::UnixNanos(f->seconds, f->nanosecond);
  if (!nanos) {
    return errors::Fail("parsing time " + text::Quote(value) + ": year out of range (1678 to 2262)",
                        errors::Code::kInvalid);
  }
  return Time{*nanos, f->offset_seconds, ""};
}

}  // namespace korvantile::timefmt
