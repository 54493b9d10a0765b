// The entity records of a configuration tree, one per file of its entity
// directories or one per item of a list file: parsers, rules with their
// match entries and about text, policies, trust entries, packs, report
// presets and exemptions. Each record is plain data decoded strictly from
// its mapping; where it was read (file, line, directory) is set by the
// loader, never by a key. What combinations stand is validation's to say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/values.h"
#include "internal/errors/error.h"
#include "internal/yaml/decode.h"
#include "internal/yaml/node.h"

namespace korvantile::regex {
class AnySet;
}  // namespace korvantile::regex

namespace korvantile::config {

// About is the longer text of a rule for the operator: its purpose, what it
// blocks, what it applies to, what it requires and what to beware of. Not
// validated. A plain record, decoded strictly from its mapping.

struct About {
  std::string purpose;     // purpose
  std::string blocks;      // blocks
  std::string applies_to;  // applies_to
  Notes requires_;         // requires
  Notes beware;            // beware

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// MatchEntry is one entry of a rule's parser list: the name of a parser, or
// an expression of the rule's own (regex with its prefilter), with the
// weight each matching line adds and, optionally, the longest threshold
// window it counts in (within): a line that is harmless now and then but
// hostile in a burst counts only in the rule's short windows.
//
// Contract: DecodeYAML takes a scalar as a parser name and a mapping by its
// seven keys (parser, weight, weight_field, regex, prefilter, prefilter_any,
// within); any other key is refused (a typo such as "wieght" must not count
// as weight 1), and a within that is no duration is refused with the
// duration's fault. Faults begin "line %d: ". The weight is left as written
// (0 when not written); the list around the entry gives a weight of 0 the
// value 1.
//
// A plain value: safe to share across threads.

struct MatchEntry {
  std::string parser;                      // key parser
  int64_t weight = 0;                      // key weight
  std::string weight_field;                // key weight_field
  std::string pattern;                     // key regex
  std::string prefilter;                   // key prefilter
  std::vector<std::string> prefilter_any;  // key prefilter_any
  // Absent: the entry counts in every threshold of its rule; set: only in
  // those whose window is at most this long.
  std::optional<Duration> within;  // key within
  int line = 0;                    // where the entry is written; not part of what it means

  // The entry writes an expression of its own instead of naming a parser.
  bool Inline() const { return !pattern.empty(); }
  // The entry counts in threshold t. An entry with within counts only in
  // bursts: never in a threshold of one point (level instant leaves only
  // such a one), where a single harmless line would ban.
  bool CountsIn(const Threshold& t) const {
    return !within || (t.window <= *within && t.points > 1);
  }

  errors::Status DecodeYAML(const yaml::Node& node);

  friend bool operator==(const MatchEntry& a, const MatchEntry& b) {
    return a.parser == b.parser && a.weight == b.weight && a.weight_field == b.weight_field &&
           a.pattern == b.pattern && a.prefilter == b.prefilter &&
           a.prefilter_any == b.prefilter_any && a.within == b.within;
  }
};

// Matches is a rule's parser list: one parser name, or a list of entries
// that name parsers or write expressions, each with its weight.
//
// Contract: DecodeYAML takes a scalar as one entry of weight 1 and a list as
// one entry per item (a scalar item names a parser with weight 1, a mapping
// item sets MatchEntry's keys); every entry whose weight is 0 then gets 1,
// negative weights stay. A fault in an item is reported as "line %d: match
// entries are {parser: <name>, weight: <n>}: %v" with the list's line; a
// mapping and empty names are refused. Faults begin "line %d: ".
//
// A plain value: safe to share across threads.

struct Matches {
  std::vector<MatchEntry> items;

  errors::Status DecodeYAML(const yaml::Node& node);

  bool empty() const { return items.empty(); }
  std::size_t size() const { return items.size(); }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }

  friend bool operator==(const Matches&, const Matches&) = default;
};

// Parser recognises one kind of log line: its log category, a literal
// prefilter (or a list of alternatives), an RE2 expression with named groups,
// and optionally the group that holds the line's time and how it is written.
// Read one per file from parsers/, or made by the loader from a rule's match
// entry (Inline). File, Line and Dir say where it came from. A plain record.

struct Parser {
  std::string file;
  int line = 0;
  std::string dir;       // sub-directory of parsers/, empty at its top
  bool inline_ = false;  // made from a rule's match entry

  std::string name;                        // parser
  std::string category;                    // log
  std::string prefilter;                   // prefilter
  std::vector<std::string> prefilter_any;  // prefilter_any
  std::string pattern;                     // regex
  std::string time_field;                  // time_field
  std::string time_format;                 // time_format

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// Rule scores the lines its parsers recognise: weighted match entries,
// thresholds within windows, the policy that bans, the alert level, the
// report preset, what one offender is, distinct counting, origin, target and
// path filters and its state. File, Line and Dir say where it was read; Dir
// is its default category. Effective holds the thresholds scaled to the
// machine's level, filled by validation. A plain record, but for the
// except_paths that validation compiled to check them, kept for the
// evaluator (a list of 100,000 is not compiled twice).

struct Rule {
  std::string file;
  int line = 0;
  std::string dir;

  std::string name;         // rule
  std::string description;  // description
  About about;              // about
  std::string category;     // category
  std::string log;          // log
  std::string time_field;   // time_field
  std::string time_format;  // time_format
  Matches match;            // parsers
  Thresholds thresholds;    // threshold
  std::vector<Threshold> effective;
  std::string ban;         // ban
  std::string alert;       // notify
  std::string report;      // report
  std::string group_by;    // count
  std::string distinct;    // distinct
  std::string when;        // when
  Words countries;         // countries
  Words except_countries;  // except_countries
  Words asns;              // asns
  Words except_asns;       // except_asns
  Words targets;           // targets
  Words except_targets;    // except_targets
  Words except_paths;      // except_paths
  std::string state;       // state
  std::string share;       // share
  // The except_paths as validation trimmed and compiled them; null before
  // validation. Shared, immutable: a copy of the rule shares it, and whoever
  // takes it checks that it was made of the entries the rule holds.
  std::shared_ptr<const regex::AnySet> except_paths_compiled;

  // The report preset the rule uses: its report key, or "default".
  std::string ReportName() const { return report.empty() ? "default" : report; }

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// ReputationEscalation is a policy's reputation block: a longer ban above an
// abuse confidence score. Carried in the record; nothing acts on it yet. A
// plain record, decoded strictly from its mapping.

struct ReputationEscalation {
  int above = 0;      // above: a confidence score, 1 to 100
  Duration duration;  // duration

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// Policy is the ladder of ban lengths that rules name in ban: the durations,
// the ports a ban covers, how far back earlier bans count, when a ban's
// length starts, a reputation escalation and the tightening factor. File,
// Line and Dir say where it was read. A plain record.

struct Policy {
  std::string file;
  int line = 0;
  std::string dir;

  std::string name;                                // policy
  Durations durations;                             // durations
  PortScope ports;                                 // ports
  Duration decay;                                  // memory
  std::string duration_start;                      // duration_start
  std::optional<ReputationEscalation> reputation;  // reputation
  Multiplier tighten;                              // tighten

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// TrustEntry is one item of trust.yaml: an origin (country, AS or range)
// whose offenders need more or fewer points, whose ranges are never banned
// whole, or whose bans are capped. File and Line are those of the list item,
// set by the loader. A plain record.

struct TrustEntry {
  std::string file;
  int line = 0;

  Origin origin;          // origin
  Multiplier require;     // require
  std::string range_ban;  // range_ban: "never" or empty
  Duration max_ban;       // max_ban

  void SetPos(std::string path, int item_line) {
    file = std::move(path);
    line = item_line;
  }
  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// Pack names a set of rules under one name with a description; read one per
// file from packs/ only to be validated. File and Line say where it was
// read. A plain record.

struct Pack {
  std::string file;
  int line = 0;

  std::string name;                // pack
  std::string description;         // description
  std::vector<std::string> rules;  // rules

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// ReportPreset says what an abuse report about a rule's offenders contains:
// destination, when to report, categories, explanation, opening words and
// the captured fields a report may carry. File, Line and Dir say where it was
// read (kBuiltInReportFile and 0 for the built-in preset). A plain record.

inline constexpr std::string_view kBuiltInReportFile = "(built in)";

struct ReportPreset {
  std::string file;
  int line = 0;
  std::string dir;

  std::string name;                     // report
  std::string to;                       // to
  std::string when;                     // when
  std::vector<std::string> categories;  // categories
  std::string says;                     // says
  std::string brief;                    // brief
  std::vector<std::string> include;     // include

  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

// Exemption is one item of an exemption file: one of an address, a range, an
// AS or a country that is not banned while the exemption lasts, limited to
// request paths when only_paths is set. File and Line are those of the list
// item, set by the loader. A plain record; validation decides which
// combinations stand.

struct Exemption {
  std::string file;
  int line = 0;

  std::string ip;                       // ip
  std::string range;                    // range
  std::string until;                    // until: RFC 3339, empty = permanent
  std::string asn;                      // asn
  std::string country;                  // country
  std::vector<std::string> only_paths;  // only_paths
  std::string note;                     // note

  void SetPos(std::string path, int item_line) {
    file = std::move(path);
    line = item_line;
  }
  void DecodeRecord(const yaml::Node& node, yaml::Decoder& d);
};

}  // namespace korvantile::config
