/*
 * Turns the short texts of a YAML configuration into typed values and gives several of them back
 * as text. Parse functions work on plain text and return a value or a fault; the DecodeYAML
 * methods sit on top, refuse nodes of the wrong kind and add the node's line to the fault. A null
 * node leaves the target as it was, and so does a refusal from DecodeYAML, since members are
 * assigned after the whole value has been read. Durations, sizes and thresholds print in a normal
 * form that parses to an equal value, not as they were written.
 */
#include "config/values.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/duration/duration.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/prefix.h"
#include "internal/text/number.h"
#include "internal/text/quote.h"
#include "internal/text/strings.h"
#include "internal/timefmt/timefmt.h"
#include "internal/yaml/decode.h"

namespace korvantile::config {

namespace {

constexpr std::string_view kStandardHint = " (write 30s, 10m, 2h, 30d or 4w)";

// The unit of a text of the form <digits>d or <digits>w, or 0.
int64_t DayOrWeekUnit(std::string_view text) {
  // The count must be digits alone, with at least one of them. "d", "1.5d" and "1h2d" all give 0
  // here, which sends them to duration::Parse.
  if (text.size() < 2 || !IsDigits(text.substr(0, text.size() - 1))) return 0;
  switch (text.back()) {
    case 'd':
      return kDay;
    case 'w':
      return kWeek;
    default:
      return 0;
  }
}

}  // namespace

// Zero and negative durations are refused on both paths, so a Duration of 0 can stand for "not
// written" elsewhere, as RenewSpan::Span does with its every member.
errors::Result<Duration> ParseDuration(std::string_view text) {
  if (int64_t unit = DayOrWeekUnit(text); unit != 0) {
    std::optional<uint64_t> count = text::ParseUint(text.substr(0, text.size() - 1));
    // The bound keeps count * unit inside the int64 range.
    constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();
    // 106751d passes and 106752d is refused; for weeks the last good count is 15250. Dividing the
    // limit, rather than multiplying the count, keeps the test itself from overflowing.
    if (!count || *count < 1 || *count > kInt64Max / static_cast<uint64_t>(unit)) {
      return errors::Fail("invalid duration " + text::Quote(text), errors::Code::kInvalid);
    }
    return Duration{static_cast<int64_t>(*count) * unit};
  }
  errors::Result<int64_t> ns = duration::Parse(text);
  // The parser's own error is dropped in favour of one text that shows the accepted forms.
  if (!ns || *ns <= 0) {
    return errors::Fail("invalid duration " + text::Quote(text) + std::string(kStandardHint),
                        errors::Code::kInvalid);
  }
  return Duration{*ns};
}

std::string FormatDuration(Duration d) {
  // Handles what the code below cannot print: 0 would come out as "0d", which ParseDuration
  // refuses, and 1500ms would lose its fraction and become "1s".
  if (d.ns <= 0 || d.ns % duration::kSecond != 0) return duration::Format(d.ns);
  // Weeks are not printed as such: 4w gives "28d". A length that is not a whole number of days
  // stays in hours, so 36h gives "36h" and not a mix of days and hours.
  if (d.ns % kDay == 0) return std::to_string(d.ns / kDay) + "d";
  std::string out;
  const int64_t hours = d.ns / duration::kHour;
  const int64_t minutes = d.ns % duration::kHour / duration::kMinute;
  const int64_t seconds = d.ns % duration::kMinute / duration::kSecond;
  // At least one part is non-zero here, as the value is a positive number of whole seconds, so the
  // result is never empty. 90 seconds give "1m30s".
  if (hours != 0) out += std::to_string(hours) + "h";
  if (minutes != 0) out += std::to_string(minutes) + "m";
  if (seconds != 0) out += std::to_string(seconds) + "s";
  return out;
}

errors::Status Duration::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return LineFault(node, R"(a duration is a string like "10m" or "30d")");
  errors::Result<Duration> parsed = ParseDuration(node.value);
  if (!parsed) return LineFault(node, parsed.error());
  *this = *parsed;
  return {};
}

errors::Status Durations::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsMapping()) {
    return LineFault(node,
                     "durations is one duration (24h) or a list (the ladder: [10m, 1h, 24h])");
  }
  // A scalar becomes a ladder of one step. The lambda takes error() without a test, so
  // ParseDuration must go on refusing the empty text. An empty list is accepted and gives no
  // items, unlike in Thresholds.
  auto decoded = DecodeOneOrList<Duration>(node, [] { return ParseDuration("").error(); });
  if (!decoded) return std::unexpected(decoded.error());
  items = std::move(*decoded);
  return {};
}

namespace {

// Factors are powers of 1024, so 1KB is 1024 bytes. Suffixes match by exact case: "64mb" finds no
// unit.
struct ByteUnit {
  std::string_view suffix;
  int64_t factor;
};

// Two-letter units first, so that "KB" is not read as a count ending in "K".
constexpr std::array<ByteUnit, 5> kByteUnits{{
    {"KB", int64_t{1} << 10},
    {"MB", int64_t{1} << 20},
    {"GB", int64_t{1} << 30},
    {"TB", int64_t{1} << 40},
    {"B", 1},
}};

// `text` is the whole value, kept for the message, and `number` the part before the percent sign.
// 0 is refused and 100 accepted; the test is written as !(share > 0) so that a NaN would fail it
// too.
errors::Result<Size> ParseShare(std::string_view text, std::string_view number) {
  std::optional<double> share = text::ParseDouble(number);
  // A number too long to read counts as out of range.
  if (!share || !(*share > 0) || *share > 100) {
    return errors::Fail("invalid share " + text::Quote(text) +
                            R"( (write a percentage between 0 and 100, e.g. "50%"))",
                        errors::Code::kInvalid);
  }
  return Size{.bytes = 0, .percent = *share};
}

errors::Result<Size> ParseBytes(std::string_view text, std::string_view digits, int64_t factor) {
  std::optional<uint64_t> count = text::ParseUint(digits);
  constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();
  // Checked against the int64 limit first, because the next test casts the count to int64_t.
  if (!count || *count < 1 || *count > kInt64Max) {
    return errors::Fail("invalid size " + text::Quote(text), errors::Code::kInvalid);
  }
  // Dividing the maximum by the factor avoids an overflow that count * factor could cause before
  // it was compared. Rounding down is exact enough: a whole count fits just when it is no greater
  // than the quotient.
  if (static_cast<int64_t>(*count) > kMaxSizeBytes / factor) {
    return errors::Fail("size " + text::Quote(text) + " is out of range", errors::Code::kInvalid);
  }
  return Size{.bytes = static_cast<int64_t>(*count) * factor, .percent = 0};
}

}  // namespace

// Fractions are for shares only: "12.5%" is read, while "12.5MB" matches the unit MB, fails the
// digit test and ends in the general fault.
errors::Result<Size> ParseSize(std::string_view text) {
  if (text.ends_with('%') && IsDecimal(text.substr(0, text.size() - 1))) {
    return ParseShare(text, text.substr(0, text.size() - 1));
  }
  for (const ByteUnit& unit : kByteUnits) {
    if (!text.ends_with(unit.suffix)) continue;
    std::string_view digits = text.substr(0, text.size() - unit.suffix.size());
    if (IsDigits(digits)) return ParseBytes(text, digits, unit.factor);
    // The first matching suffix decides. Going on would try "B" on a text such as "xKB", whose
    // remainder "xK" cannot be a count either.
    break;
  }
  return errors::Fail(
      "invalid size " + text::Quote(text) + R"( (write 512KB, 64MB, 2GB, or a share like "50%"))",
      errors::Code::kInvalid);
}

// A byte size is returned as it stands, even when it exceeds total. A share is cut down to whole
// bytes: 12.5% of 1001 is 125.125 and gives 125. An unset Size, or a share of a total that is not
// positive, gives 0.
int64_t Size::Resolve(int64_t total) const {
  if (bytes > 0) return bytes;
  if (!(percent > 0) || total <= 0) return 0;
  const double share = static_cast<double>(total) * percent / 100;
  // 2^63 itself does not fit; anything at or above it (or infinite) saturates.
  constexpr double kLimit = 9223372036854775808.0;
  // Converting a double outside the int64 range is undefined behaviour, so this must come before
  // the cast. 100% of INT64_MAX gets here: as a double that total rounds up to 2^63.
  if (!(share < kLimit)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(share);
}

// Bytes are printed without a larger unit, "64MB" as "67108864B", which keeps the number exact. An
// unset Size prints "0B", a text ParseSize refuses.
std::string Size::String() const {
  if (percent > 0) return text::FormatShortest(percent) + "%";
  return std::to_string(bytes) + "B";
}

errors::Status Size::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return LineFault(node, R"(a size is a string like "64MB" or "50%")");
  errors::Result<Size> parsed = ParseSize(node.value);
  if (!parsed) return LineFault(node, parsed.error());
  *this = *parsed;
  return {};
}

// Splits at the first slash, so a second one ends up in the window and is refused there. "5/10m"
// gives 5 points and a window of 600 seconds.
errors::Result<Threshold> ParseThreshold(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return errors::Fail("invalid threshold " + text::Quote(text) +
                            " (write e.g. 5/10m: five points within ten minutes)",
                        errors::Code::kInvalid);
  }
  std::optional<int64_t> points = text::ParseInt(text::TrimSpace(text.substr(0, slash)));
  if (!points || *points < 1) {
    return errors::Fail("invalid threshold " + text::Quote(text) +
                            ": the count before the slash is a whole number of at least 1",
                        errors::Code::kInvalid);
  }
  errors::Result<Duration> window = ParseDuration(text::TrimSpace(text.substr(slash + 1)));
  // Wraps the duration's fault instead of replacing it, so the message names the whole threshold
  // and still says what is wrong with its window.
  if (!window) return errors::FailWrap(window.error(), "invalid threshold " + text::Quote(text));
  return Threshold{.points = *points, .window = *window};
}

std::string Threshold::String() const {
  return std::to_string(points) + "/" + FormatDuration(window);
}

errors::Status Threshold::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return LineFault(node, R"(a threshold is written "5/10m")");
  errors::Result<Threshold> parsed = ParseThreshold(node.value);
  if (!parsed) return LineFault(node, parsed.error());
  *this = *parsed;
  return {};
}

errors::Status Thresholds::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsMapping()) {
    return LineFault(node,
                     "threshold is written \"5/10m\", or a list — a set per level is no more: the "
                     "machine's level scales the numbers (instant, strict, standard, lenient)");
  }
  // DecodeOneOrList would turn [] into an empty vector without a fault, and nothing would then set
  // it apart from a threshold that was never written.
  if (node.IsSequence() && node.items.empty())
    return LineFault(node, "an empty list of thresholds");
  auto decoded = DecodeOneOrList<Threshold>(node, [] { return ParseThreshold("").error(); });
  if (!decoded) return std::unexpected(decoded.error());
  any = std::move(*decoded);
  return {};
}

// Takes 5/10m and 10/1h to 3/10m and 5/1h at strict, to 10/10m and 20/1h at lenient, and to the
// single 1/10m at instant. Windows are not scaled. An unknown level changes nothing but counts
// below 1.
std::vector<Threshold> Scale(std::string_view level, const std::vector<Threshold>& thresholds) {
  if (level.empty() || level == "standard" || thresholds.empty()) return thresholds;
  if (level == "instant") {
    Threshold shortest = thresholds.front();
    // The list may be in any order, so the shortest window is searched for; the counts play no
    // part, as the result's is set to 1.
    for (const Threshold& t : thresholds) shortest.window = std::min(shortest.window, t.window);
    shortest.points = 1;
    return {shortest};
  }
  std::vector<Threshold> out = thresholds;
  for (Threshold& t : out) {
    if (level == "strict") {
      t.points = t.points / 2 + t.points % 2;  // half, taken upwards, never overflowing
    } else if (level == "lenient") {
      t.points = t.points > std::numeric_limits<int64_t>::max() / 2
                     ? std::numeric_limits<int64_t>::max()
                     : t.points * 2;
    }
    // Halving upwards already keeps 1 at 1, so this matters only for thresholds that did not come
    // from ParseThreshold.
    if (t.points < 1) t.points = 1;
  }
  return out;
}

namespace {

constexpr std::string_view kScopeWords = "ports is all, service, or a list of ports ([80, 443])";

// The ports fault: kScopeWords, then `rest`. Appended to one string rather
// than written std::string(kScopeWords) + "...": g++ 12 at -O2 follows that
// chain's move of the result into the copy from a short string's inline
// buffer, a path no string of this length takes, and warns
// (-Warray-bounds) about the bytes past that buffer.
std::unexpected<errors::Error> ScopeFault(const yaml::Node& node, std::string_view rest) {
  std::string msg(kScopeWords);
  msg += rest;
  return LineFault(node, msg);
}

// An empty text arrives here only when quoted, since PortScope::DecodeYAML returns early on a null
// node, and it means all ports. A single port such as 80 is stored as a list of one.
errors::Status DecodeScalar(const yaml::Node& node, PortScope* out) {
  const std::string& written = node.value;
  if (written.empty() || written == "all") {
    *out = PortScope{.mode = "all", .list = {}};
    return {};
  }
  if (written == "service") {
    *out = PortScope{.mode = "service", .list = {}};
    return {};
  }
  // The digit test comes first so that a sign or a blank is refused whatever ParseUint accepts.
  // The range test after it makes the cast to uint16_t lossless.
  std::optional<uint64_t> port = IsDigits(written) ? text::ParseUint(written) : std::nullopt;
  if (!port || *port < 1 || *port > 65535) {
    return ScopeFault(node, " — not " + text::Quote(written));
  }
  *out = PortScope{.mode = "list", .list = {static_cast<uint16_t>(*port)}};
  return {};
}

errors::Status DecodeList(const yaml::Node& node, PortScope* out) {
  // A decoder of its own collects the faults of the list, so they can be folded into one message
  // that starts with the accepted forms and quotes the first cause.
  yaml::Decoder d;
  std::vector<uint16_t> ports;
  yaml::Decode(node, &ports, d);
  if (d.failed()) {
    std::vector<std::string> why = d.Messages();
    return ScopeFault(node, ": " + (why.empty() ? std::string() : why.front()));
  }
  if (ports.empty()) return LineFault(node, "an empty list of ports — write all");
  for (uint16_t p : ports) {
    // uint16_t cannot hold more than 65535, so 0 is the one value left to refuse.
    if (p == 0) return LineFault(node, "port 0 is not a port");
  }
  *out = PortScope{.mode = "list", .list = std::move(ports)};
  return {};
}

}  // namespace

// A mode that is neither "list" nor "service", the empty one included, prints as "all".
std::string PortScope::String() const {
  if (mode == "list") {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(list[i]);
    }
    return out + "]";
  }
  if (mode == "service") return "service";
  return "all";
}

errors::Status PortScope::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsScalar()) return DecodeScalar(node, this);
  if (node.IsSequence()) return DecodeList(node, this);
  return LineFault(node, kScopeWords);
}

namespace {

// Tests the shape only: two capital ASCII letters. "fr" is not a country code and, being no
// address either, ends as an invalid origin.
bool IsCountryCode(std::string_view text) {
  return text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z';
}

bool IsAsn(std::string_view text) {
  return text.size() > 2 && (text[0] == 'A' || text[0] == 'a') &&
         (text[1] == 'S' || text[1] == 's') && IsDigits(text.substr(2));
}

}  // namespace

std::string_view OriginKindName(OriginKind kind) {
  // There is no default case, so compilers that warn about unhandled enumerators will point here
  // when a kind is added.
  switch (kind) {
    case OriginKind::kCountry:
      return "country";
    case OriginKind::kAsn:
      return "asn";
    case OriginKind::kRange:
      return "range";
    case OriginKind::kNone:
      break;
  }
  return "";
}

// Each form is stored normalised, so two origins that mean the same compare equal by value. A bare
// "AS" counts as a country code, as IsAsn wants at least one digit after the letters.
errors::Result<Origin> ParseOrigin(std::string_view text) {
  if (IsCountryCode(text)) return Origin{OriginKind::kCountry, std::string(text)};
  if (IsAsn(text)) {
    // The number in canonical decimal, so that AS03215 and AS3215 name one system.
    std::string_view digits = text.substr(2);
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // "as03215" becomes "AS3215". The loop above keeps the last digit, so "AS000" becomes "AS0"
    // and not a bare "AS".
    return Origin{OriginKind::kAsn, "AS" + std::string(digits)};
  }
  if (auto prefix = netaddr::Prefix::Parse(text)) {
    return Origin{OriginKind::kRange, prefix->Masked().ToString()};
  }
  if (auto addr = netaddr::Addr::Parse(text)) {
    // A single address becomes a range of full length, /32 for IPv4 and /128 for IPv6, so users of
    // kRange have one form to handle.
    return Origin{OriginKind::kRange, addr->ToString() + "/" + std::to_string(addr->BitLen())};
  }
  return errors::Fail(
      "invalid origin " + text::Quote(text) +
          R"( (write a country code "FR", an ASN "AS3215", or a range "198.51.100.0/24"))",
      errors::Code::kInvalid);
}

errors::Status Origin::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsScalar())
    return LineFault(node, "an origin is a string: a country code, an ASN or a range");
  errors::Result<Origin> parsed = ParseOrigin(node.value);
  if (!parsed) return LineFault(node, parsed.error());
  *this = *parsed;
  return {};
}

// Rounds up, so a positive count under a positive factor never drops to 0: 3 points at 0.5x are
// 1.5 and give 2. Counts beyond 2^53 may lose their last digits in the double.
int64_t Multiplier::Scale(int64_t points) const {
  const double scaled = std::ceil(static_cast<double>(points) * value);
  // Doubles at or beyond +-2^63 do not convert; NaN (from a zero times an
  // infinite factor) counts as no points.
  constexpr double kLimit = 9223372036854775808.0;
  // Must come first: NaN fails both comparisons below and would reach the cast, which is undefined
  // for it.
  if (std::isnan(scaled)) return 0;
  if (scaled >= kLimit) return std::numeric_limits<int64_t>::max();
  // Strictly less, unlike the upper test, because -2^63 itself is a valid int64 value.
  if (scaled < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(scaled);
}

errors::Status Multiplier::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return LineFault(node, R"(a multiplier is a string like "3x")");
  std::string_view written = node.value;
  // The number before the x has no sign or exponent, so "-1x" and "1e3x" are refused, and so is a
  // lone "x".
  if (!written.ends_with('x') || !IsDecimal(written.substr(0, written.size() - 1))) {
    return LineFault(node,
                     "invalid multiplier " + text::Quote(written) + R"( (write "3x" or "0.5x"))");
  }
  std::optional<double> factor = text::ParseDouble(written.substr(0, written.size() - 1));
  // "0x" has the right form and is refused here, as is a run of digits too large for a finite
  // double.
  if (!factor || !std::isfinite(*factor) || !(*factor > 0)) {
    return LineFault(node, "invalid multiplier " + text::Quote(written));
  }
  value = *factor;
  return {};
}

// never is asked first and gives 0, a span that no written duration can have, so callers can tell
// it from a real interval. With neither member set, the default applies.
Duration RenewSpan::Span() const {
  if (never) return Duration{0};
  if (every.ns != 0) return every;
  return Duration{kDefaultRenewal};
}

errors::Status RenewSpan::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsScalar() && (node.value == "never" || node.value == "off")) {
    *this = RenewSpan{.never = true, .every = {}};
    return {};
  }
  // Null has been dealt with above, so a successful decode leaves d positive; that is why Span can
  // read a zero in every as "not written".
  Duration d;
  if (errors::Status st = d.DecodeYAML(node); !st) return st;
  *this = RenewSpan{.never = false, .every = d};
  return {};
}

std::string ReportLimit::String() const { return is_auto ? "auto" : std::to_string(n); }

errors::Status ReportLimit::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  const auto refuse = [&] {
    return LineFault(node, R"(daily_limit must be a whole number of reports a day, or "auto")");
  };
  if (!node.IsScalar()) return refuse();
  // Letter case is ignored and "max" is a second spelling of "auto", so it prints back as "auto".
  // With is_auto set, n is 0 and is not a limit.
  const std::string word = text::ToLowerASCII(node.value);
  if (word == "auto" || word == "max") {
    *this = ReportLimit{.n = 0, .is_auto = true};
    return {};
  }
  std::optional<int64_t> count = text::ParseInt(node.value);
  // Zero is a valid limit; only negative numbers and texts that are not whole numbers are refused.
  if (!count || *count < 0) return refuse();
  *this = ReportLimit{.n = *count, .is_auto = false};
  return {};
}

namespace {

constexpr std::string_view kWordsHint = R"(a list of words — [FR, MA] or "FR, MA")";

// Runs of separators yield no empty words. For "FR, MA" the comma at 2 ends "FR", the blank at 3
// closes an empty piece that is skipped, and the end of the text closes "MA".
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

void Words::DecodeRecord(const yaml::Node& node, yaml::Decoder& d) {
  if (node.IsNull()) return;
  if (node.IsMapping()) {
    d.Fatal(LineFault(node, kWordsHint).error());
    return;
  }
  if (node.IsScalar()) {
    // A quoted empty text replaces the items with an empty list, whereas a null node leaves them
    // alone.
    items = Split(node.value);
    return;
  }
  std::vector<std::string> out;
  out.reserve(node.items.size());
  // List entries are taken whole: ["FR, MA"] is one word with a comma in it, while the scalar "FR,
  // MA" is two.
  for (const yaml::Node& item : node.items) {
    if (!item.IsScalar()) {
      d.Fatal(LineFault(item, kWordsHint).error());
      return;
    }
    // A null item is an empty word, kept like any other.
    out.push_back(item.IsNull() ? std::string() : yaml::TakeText(item, d));
  }
  items = std::move(out);
}

namespace {

constexpr std::string_view kNotesHint = "expected a sentence, or a list of sentences";

void KeepSentence(const yaml::Node& node, std::vector<std::string>* out) {
  // A null item is an empty text, which holds no sentence.
  if (node.IsNull()) return;
  // Trimming serves the test only; a sentence is stored with its outer blanks. Blank ones are
  // dropped, where Words keeps a null item as an empty word.
  if (!text::TrimSpace(node.value).empty()) out->push_back(node.value);
}

}  // namespace

errors::Status Notes::DecodeYAML(const yaml::Node& node) {
  if (node.IsNull()) return {};
  if (node.IsMapping()) return LineFault(node, kNotesHint);
  std::vector<std::string> out;
  if (node.IsScalar()) {
    KeepSentence(node, &out);
  } else {
    for (const yaml::Node& item : node.items) {
      if (!item.IsScalar()) return LineFault(item, kNotesHint);
      KeepSentence(item, &out);
    }
  }
  items = std::move(out);
  return {};
}

namespace {

// Names must be in lower case, because TimeLayout compares them with the lowered text.
struct KnownFormat {
  std::string_view name;
  std::string_view layout;
};

constexpr std::array<KnownFormat, 5> kKnown{{
    {"nginx", "02/Jan/2006:15:04:05 -0700"},
    {"apache", "02/Jan/2006:15:04:05 -0700"},
    {"syslog", "Jan _2 15:04:05"},
    {"rfc3339", timefmt::kRFC3339},
    {"unix", "unix"},
}};

// The moment a layout writes and reads back: 2023-11-28T21:47:39.123456789Z.
// Every field differs from the others and from the reference moment, and
// the hour is past noon, so 12-hour elements and PM are exercised.
constexpr int64_t kProbeUnixNanos = 1701208059123456789;

}  // namespace

// An empty format gives an empty layout without a fault. A known name gives its layout without the
// probe below; any other accepted text is returned unchanged.
errors::Result<std::string> TimeLayout(std::string_view format) {
  if (format.empty()) return std::string();
  const std::string lower = text::ToLowerASCII(format);
  for (const KnownFormat& known : kKnown) {
    if (lower == known.name) return std::string(known.layout);
  }
  const timefmt::Layout layout = timefmt::Layout::Compile(format);
  // A text with no elements would write itself and read itself back, so the round trip below could
  // not catch it.
  if (!layout.HasElements()) {
    return errors::Fail("time_format " + text::Quote(format) +
                            " contains no date or time element (known formats: " +
                            std::string(kKnownTimeFormats) + ")",
                        errors::Code::kInvalid);
  }
  const timefmt::Time probe{.unix_nanos = kProbeUnixNanos, .offset_seconds = 0, .zone = "UTC"};
  // Writes the probe moment and reads the result, which refuses a layout that cannot read its own
  // output. The moment read is not compared, as a layout may leave out fields: "Jan _2 15:04:05"
  // has no year.
  if (auto read = timefmt::Parse(layout, timefmt::Format(layout, probe)); !read) {
    return errors::FailWrap(read.error(),
                            "time_format " + text::Quote(format) + " is neither a known format (" +
                                std::string(kKnownTimeFormats) + ") nor a valid layout");
  }
  return std::string(format);
}

}  // namespace korvantile::config
