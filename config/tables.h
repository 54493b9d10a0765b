// The configuration's fixed tables: the words that validation accepts for
// each enumerated key, the pattern of entity names, the offender-key
// grammar of a rule's `count` with its aliases, the journal-unit pattern,
// and the agent.yaml line patterns that enrolment and leaving edit.
//
// Everything here is immutable after first use; the compiled patterns are
// built once (thread-safe static initialisation) and RE2 matching is safe
// from any number of threads.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include <re2/re2.h>

namespace korvantile::config {

// One enumerated key's accepted words, in the order the format documents
// them; messages list them with ListWords.
using WordSet = std::span<const std::string_view>;

inline constexpr std::array<std::string_view, 2> kAgentModes{"local", "enrolled"};
inline constexpr std::array<std::string_view, 3> kAgentStates{"on", "test", "detect-only"};
inline constexpr std::array<std::string_view, 4> kLevels{"instant", "strict", "standard",
                                                         "lenient"};
inline constexpr std::array<std::string_view, 4> kRuleStates{"on", "test", "detect-only", "off"};
inline constexpr std::array<std::string_view, 3> kNotifyLevels{"info", "warning", "critical"};
inline constexpr std::array<std::string_view, 2> kShareWords{"yes", "no"};
inline constexpr std::array<std::string_view, 2> kDurationStarts{"evidence", "application"};
inline constexpr std::array<std::string_view, 2> kReportWhens{"always", "repeat-only"};
inline constexpr std::array<std::string_view, 1> kReportTargets{"abuseipdb"};
inline constexpr std::array<std::string_view, 1> kReportProviders{"abuseipdb"};

// Whether `word` is one of `set`, compared exactly (letter case counts).
bool IsOneOf(WordSet set, std::string_view word);
// The words sorted in byte order and joined by ", " ("enrolled, local").
std::string ListWords(WordSet set);

// Names of parsers, rules, policies, report presets and packs, log and rule
// categories, and the sub-directories of the entity directories.
inline constexpr std::string_view kNamePattern = "^[a-z0-9][a-z0-9-]*$";
// A rule's offender key after CanonicalCount; group 2 is the prefix length
// of "range:/N".
inline constexpr std::string_view kCountPattern =
    R"(^(ip|asn|country|session|range:/(\d{1,3})|list:[a-z0-9][a-z0-9-]*)$)";
// A systemd journal unit as a log input names it.
inline constexpr std::string_view kJournalUnitPattern = "^[A-Za-z0-9][A-Za-z0-9._@:-]*$";

const re2::RE2& NamePattern();
const re2::RE2& CountPattern();
const re2::RE2& JournalUnitPattern();

bool IsName(std::string_view text);
bool IsJournalUnit(std::string_view text);

// The canonical form of a written `count`: empty, "address" and "ip" give
// "ip"; "network" and "range:/24" give "range:/24"; anything else stays as
// written (and is then matched against CountPattern).
std::string CanonicalCount(std::string_view written);

// agent.yaml lines, matched over the whole file text; "(?m)" makes ^ and $
// match at every line, and group 1 is the value. The compiled patterns read
// the text as bytes, so a line holding invalid UTF-8 still matches.
inline constexpr std::string_view kLiveStateLine = R"((?m)^[ \t]*state:[ \t]*(\S+).*$)";
inline constexpr std::string_view kLiveLevelLine = R"((?m)^[ \t]*level:[ \t]*(\S+).*$)";
inline constexpr std::string_view kCommentedStateLine = R"((?m)^[ \t]*#[ \t]*state:[ \t]*(\S+).*$)";
inline constexpr std::string_view kCommentedLevelLine = R"((?m)^[ \t]*#[ \t]*level:[ \t]*(\S+).*$)";
inline constexpr std::string_view kModeLine = R"((?m)^[ \t]*mode:.*$)";
inline constexpr std::string_view kControllerLine = R"((?m)^[ \t]*controller:.*$)";

const re2::RE2& LiveStateLine();
const re2::RE2& LiveLevelLine();
const re2::RE2& CommentedStateLine();
const re2::RE2& CommentedLevelLine();
const re2::RE2& ModeLine();
const re2::RE2& ControllerLine();

// The remark that follows a state or level line handed over to the
// controller (three blanks before the second "#").
inline constexpr std::string_view kHandOverRemark =
    "   # decided by the controller since this machine enrolled — tavrik status says what applies";

}  // namespace korvantile::config
