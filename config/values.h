// The value grammars of the configuration: the texts that keys hold beyond
// plain words and numbers, each with its parser, its printed form and its
// YAML decoder. Durations and ladders, sizes, thresholds and a rule's list
// of them, port scopes, trust origins, multipliers, renewal spans, report
// allowances, word lists, sentence lists, time layouts and lexical paths,
// and the small pieces their decoders share.
//
// Every type here is a plain value and every function pure: safe to share
// and call from any thread. A decoder's faults begin "line %d: " with the
// line of the node it refused.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/file/path.h"
#include "internal/text/number.h"
#include "internal/yaml/decoder.h"
#include "internal/yaml/node.h"

namespace korvantile::config {

// Small pieces shared by the configuration's value grammars: the fault of a
// value type that refuses its YAML node (an error of code kInvalid whose text
// begins "line %d: " with the node's line, so every refusal reads the same
// way), the digit test of the grammars' number forms, and the decoding of a
// value written as one item or a list.
//
// Pure functions: safe from any thread.

// Whether s is one or more ASCII digits (the grammars' "\d+").
using text::IsDigits;

// Whether s is digits with an optional fraction of at least one digit
// (the grammars' "\d+(?:\.\d+)?": "50", "12.5", not "1." nor ".5").
inline bool IsDecimal(std::string_view s) {
  const size_t point = s.find('.');
  if (point == std::string_view::npos) return IsDigits(s);
  return IsDigits(s.substr(0, point)) && IsDigits(s.substr(point + 1));
}

// "line <node's line>: <msg>".
inline std::unexpected<errors::Error> LineFault(const yaml::Node& node, std::string_view msg) {
  return errors::Fail("line " + std::to_string(node.line) + ": " + std::string(msg),
                      errors::Code::kInvalid);
}

// "line <node's line>: <cause's text>", keeping the cause.
inline std::unexpected<errors::Error> LineFault(const yaml::Node& node, errors::Error cause) {
  return errors::FailWrap(std::move(cause), "line " + std::to_string(node.line));
}

// The items of a value written as one item or as a list of them (a duration
// ladder, a rule's thresholds): a scalar is one item, a list one item per
// entry in written order, each decoded by T's own DecodeYAML. A blank entry
// is refused with blank(), the grammar's fault for the empty text: left at its
// zero value it would be an item the grammar never accepts. The caller has
// already refused a mapping.
template <typename T, typename BlankFault>
errors::Result<std::vector<T>> DecodeOneOrList(const yaml::Node& node, BlankFault blank) {
  std::vector<T> out;
  auto add = [&out](const yaml::Node& item) -> errors::Status {
    T value;
    if (errors::Status st = value.DecodeYAML(item); !st) return st;
    out.push_back(value);
    return {};
  };
  if (node.IsScalar()) {
    if (errors::Status st = add(node); !st) return std::unexpected(st.error());
    return out;
  }
  for (const yaml::Node& item : node.items) {
    if (item.IsNull()) return LineFault(item, blank());
    if (errors::Status st = add(item); !st) return std::unexpected(st.error());
  }
  return out;
}

// Duration is a span of time as the configuration writes it: the standard
// duration text ("90s", "1h30m", "1.5h") or a whole number of days or weeks
// ("30d", "4w"). Durations is a list of them (a policy's ladder).
//
// Contract:
// - ParseDuration accepts only spans above zero; a day is 86400 s and a
//   week 604800 s, and a count whose span does not fit the signed 64-bit
//   nanosecond range is refused, never wrapped (at most 106751d or 15250w).
//   Faults: "invalid duration %q" (days or weeks with a bad count) and
//   "invalid duration %q (write 30s, 10m, 2h, 30d or 4w)" (anything else).
// - FormatDuration prints whole days as "7d", other whole seconds as their
//   non-zero hours, minutes and seconds ("36h", "1h1s"), and anything else
//   (zero, negative, a fraction of a second) in the standard text ("0s",
//   "1.5s", "-5m0s").
// - DecodeYAML reads any scalar as text; its faults begin "line %d: ".
//   Durations refuses a blank list item as the empty text.
//
// Plain values and pure functions: safe to share and call from any thread.

// Units beyond the standard text's hours.
inline constexpr int64_t kDay = 86400LL * 1000 * 1000 * 1000;
inline constexpr int64_t kWeek = 7 * kDay;

struct Duration {
  int64_t ns = 0;  // signed count of nanoseconds

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// A list of durations in written order; a scalar decodes as a list of one.
struct Durations {
  std::vector<Duration> items;

  errors::Status DecodeYAML(const yaml::Node& node);

  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }

  friend bool operator==(const Durations&, const Durations&) = default;
};

errors::Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

// Size is an amount of memory as the configuration writes it: a byte count
// with a unit ("512KB", "64MB", "2GB") or a share of the machine's memory
// ("50%", "12.5%"). At most one of bytes and percent is non-zero.
//
// Contract:
// - ParseSize accepts a share above 0 and at most 100, or a count of at
//   least 1 of B, KB, MB, GB or TB (powers of 1024) whose product is at most
//   2^62 bytes; the product is checked before it is taken, never wrapped.
//   Faults: "invalid share %q (...)", "invalid size %q", "size %q is out of
//   range", "invalid size %q (write 512KB, 64MB, 2GB, or a share like ...)".
// - String prints a share as its shortest decimal and "%", else the byte
//   count and "B" (64MB prints 67108864B).
// - Resolve(total) gives the bytes, or total x percent / 100 truncated
//   toward zero (saturated at the int64 range), or 0.
//
// A plain value: safe to share across threads.

// The largest byte count a size may name: 2^62.
inline constexpr int64_t kMaxSizeBytes = int64_t{1} << 62;

struct Size {
  int64_t bytes = 0;
  double percent = 0;

  // Neither a byte count nor a share was written.
  bool IsZero() const { return bytes == 0 && percent == 0; }
  int64_t Resolve(int64_t total) const;
  std::string String() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Size&, const Size&) = default;
};

errors::Result<Size> ParseSize(std::string_view text);

// Threshold is a number of points within a window of time, written like
// "5/10m" (five points within ten minutes) or "10/30d".
//
// Contract:
// - ParseThreshold cuts the text at its first "/"; the part before it,
//   blanks trimmed, is a whole number of at least 1 (a leading sign is
//   allowed); the part after it, blanks trimmed, is read by ParseDuration.
//   Faults: "invalid threshold %q (write e.g. 5/10m: five points within ten
//   minutes)", "invalid threshold %q: the count before the slash is a whole
//   number of at least 1", "invalid threshold %q: %v" (the window's fault).
// - String prints the points, "/" and FormatDuration of the window, so a
//   window written 24h prints as "5/1d".
//
// A plain value: safe to share across threads.

struct Threshold {
  int64_t points = 0;
  Duration window;

  std::string String() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Threshold&, const Threshold&) = default;
};

errors::Result<Threshold> ParseThreshold(std::string_view text);

// Thresholds is a rule's list of thresholds, any one of which fires it:
// written as one threshold ("5/10m") or a list of them ("[3/1m, 10/1h]").
//
// Contract: DecodeYAML takes a scalar as a list of one and a list item by
// item in written order; a blank item, an empty list and a mapping (the old
// set per level) are refused with messages beginning "line %d: ". The
// scaling of the points by the machine's level is not done here.
//
// A plain value: safe to share across threads.

struct Thresholds {
  std::vector<Threshold> any;

  // No threshold was written.
  bool IsZero() const { return any.empty(); }

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Thresholds&, const Thresholds&) = default;
};

// Scale gives a rule's effective thresholds at the machine's level: standard
// (or no level) keeps them; strict halves the points, taken upwards; lenient
// doubles them, saturating at the largest count instead of overflowing;
// instant gives one threshold of 1 point within the shortest window; any
// other level keeps the points. Every count is at least 1, windows stay.
std::vector<Threshold> Scale(std::string_view level, const std::vector<Threshold>& thresholds);

// PortScope is which ports a ban covers: all of them, the ports of the
// service (those this machine's log inputs declare for the rule's log
// categories, worked out by the decider), or a list of ports.
//
// Contract:
// - mode is "all", "service" or "list"; an empty mode (nothing written)
//   counts as all. With "list", `list` holds the ports in written order,
//   repeats included, none of them 0.
// - DecodeYAML takes "", "all", "service" or one port 1..65535 as a scalar,
//   a non-empty list of ports, and refuses anything else with messages
//   beginning "line %d: ".
// - String gives "[80, 443]" for a list, "service", or "all".
//
// A plain value: safe to share across threads.

struct PortScope {
  std::string mode;
  std::vector<uint16_t> list;

  bool IsAll() const { return mode.empty() || mode == "all"; }
  std::string String() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const PortScope&, const PortScope&) = default;
};

// Origin is where an offender comes from, as a trust entry names it: a
// country ("FR"), an autonomous system ("AS3215") or an address range
// ("198.51.100.0/24"), all parsed from one text form.
//
// Contract:
// - ParseOrigin tries, in order: two capital letters (a country, kept as
//   written); "AS" in either letter case and digits (value "AS" and the
//   digits as written); a range in CIDR notation (value with the host bits
//   cleared, in canonical text); a single address (value with "/32" or
//   "/128", any IPv6 zone dropped). Anything else is refused with "invalid
//   origin %q (...)".
// - DecodeYAML reads a scalar as text; its faults begin "line %d: ".
//
// A plain value: safe to share across threads.

enum class OriginKind { kNone, kCountry, kAsn, kRange };

// "country", "asn", "range", or "" for kNone.
std::string_view OriginKindName(OriginKind kind);

struct Origin {
  OriginKind kind = OriginKind::kNone;
  std::string value;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Origin&, const Origin&) = default;
};

errors::Result<Origin> ParseOrigin(std::string_view text);

// Multiplier is a factor written like "3x", "1.5x" or "0.5x": how many times
// more points a trusted origin needs, or how much a policy tightens.
//
// Contract: DecodeYAML takes a scalar matching "^(\d+(?:\.\d+)?)x$" (a
// lower-case x, no blank) whose number is finite and above 0; its faults
// begin "line %d: ". What range a key allows beyond that is the key's own
// check. Scale multiplies a point count without ever overflowing.
//
// A plain value: safe to share across threads.

struct Multiplier {
  double value = 0;

  // points x value rounded up to a whole number, saturated at the int64
  // range (a huge factor gives INT64_MAX, never undefined behaviour).
  int64_t Scale(int64_t points) const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Multiplier&, const Multiplier&) = default;
};

// RenewSpan is how often an abuse report is renewed: "never" or "off" for
// no renewal, else a duration.
//
// Contract: DecodeYAML takes exactly "never" or "off" (lower case) as no
// renewal and decodes anything else as a Duration, with its messages. Span
// gives 0 with no renewal, the written span when there is one, and 24 hours
// when nothing was written.
//
// A plain value: safe to share across threads.

// The renewal span when none is written.
inline constexpr int64_t kDefaultRenewal = kDay;

struct RenewSpan {
  bool never = false;
  Duration every;

  Duration Span() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const RenewSpan&, const RenewSpan&) = default;
};

// ReportLimit is the daily allowance of abuse reports: a whole number of
// reports a day, or "auto" (also "max") for the service's own figure.
//
// Contract: DecodeYAML reads the scalar's text: "auto" or "max" in any
// letter case set is_auto; otherwise a decimal whole number of at least 0
// (a leading sign allowed) sets n; anything else, a list or a mapping too,
// is refused with "line %d: daily_limit must be a whole number of reports a
// day, or \"auto\"". A written 0 counts as not set.
//
// A plain value: safe to share across threads.

struct ReportLimit {
  int64_t n = 0;
  bool is_auto = false;

  // An allowance was given: auto, or at least one report a day.
  bool Set() const { return is_auto || n >= 1; }
  // "auto", or n in decimal.
  std::string String() const;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const ReportLimit&, const ReportLimit&) = default;
};

// Words is a list of words, as a rule writes its countries, ASNs, targets
// and paths: a list, or one text of words separated by commas and blanks.
//
// Contract: DecodeRecord splits a scalar at every comma, blank and tab and
// drops the empty pieces ("FR, MA" and "FR,,MA" give FR and MA); a list's
// items are taken as written (moved out of the tree when the decoder may
// take its texts), neither split nor trimmed, empty ones included. A
// mapping (or a list holding a collection) is refused, fatally, with a
// message beginning "line %d: ".
//
// A plain value: safe to share across threads.

struct Words {
  std::vector<std::string> items;

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);

  friend bool operator==(const Words&, const Words&) = default;
};

// Notes is a list of sentences, as a rule's `about` writes its `requires`
// and `beware`: one sentence or a list of them.
//
// Contract: DecodeYAML keeps a scalar as one sentence when it holds anything
// but white space, and a list's scalar items that do, as written and in
// order; a mapping (or a list holding one) is refused with a message
// beginning "line %d: ".
//
// A plain value: safe to share across threads.

struct Notes {
  std::vector<std::string> items;

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const Notes&, const Notes&) = default;
};

// TimeLayout turns a parser's or rule's time format into the layout that
// reads its time stamps.
//
// Contract:
// - An empty format gives an empty layout and no fault (no time to read).
// - A known name, in any letter case, gives its layout: nginx and apache
//   "02/Jan/2006:15:04:05 -0700", syslog "Jan _2 15:04:05", rfc3339
//   "2006-01-02T15:04:05Z07:00", and unix the word "unix" (whole seconds
//   since the epoch, read as such by the parser engine).
// - Any other format is a layout in the reference-time notation, kept as
//   written. It must hold at least one date or time element, decided from
//   the layout's own elements ("time_format %q contains no date or time
//   element (known formats: ...)"), and it must read back what it writes,
//   checked with one fixed moment so that the answer never depends on the
//   day it is asked.
//
// A pure function: safe from any thread.

// The known format names, in the order messages list them.
inline constexpr std::string_view kKnownTimeFormats = "nginx, apache, syslog, rfc3339, unix";

errors::Result<std::string> TimeLayout(std::string_view format);

// Lexical path helpers of the configuration loader: the cleaned form of a
// path (no doubled or trailing separators, no "." elements, ".." folded
// where it can be) and joining in that form, so that roots and the paths
// built from them compare equal however they were spelled. Pure functions
// on texts; they never touch the file system.

// The file layer's: "./conf" -> "conf", "/etc//korvantile/" -> "/etc/korvantile".
using file::CleanPath;
using file::JoinPath;

}  // namespace korvantile::config
