// Run reads the recent past of the machine's logs once, as the agent would
// have seen it live, and reports what the rules would have decided: every
// trigger as a Verdict judged against the first rung of its rule's ban
// policy, counts of lines, hits and verdicts, and where reading stopped in
// every current file and journal unit (the starting points of live
// followers that continue exactly there).
//
// It reads the log inputs' files (Expand of each path or pattern, each path
// once, under the first input that lists it), on request their rotated
// siblings (".gz" ones decompressed), and every journal unit through
// journalctl's past mode; matches every line with parser engines of its
// own (file lines on a few threads at once, see MatchPool); keeps the
// newest MaxEvents dated hits (the rest are counted in Capped); and
// evaluates them in time order with a fresh evaluator (a run of one file
// while it reads, on several threads at once by offender, see Judge).
//
// The evaluator's bounds are sized from the kept hits (see
// eval::Evaluator::Replay), so that every kept hit is judged: the cap on
// kept hits is what bounds a run's memory. A run given a smaller bound
// (max_held) counts what it dropped in Trimmed.
//
// Errors end the run at once and give no report: the engine's or the
// evaluator's error unchanged, `replay: no rule named "x"`, Expand's error
// unchanged, "replay <path>: <cause>" for a file that fails while being
// read, "replay journald:<unit>: <cause>" for a unit. A file that vanished
// before it is read is skipped and missing from Files; a path that holds no
// regular file (a named pipe, a socket, a device, a directory) is skipped,
// missing from Files and listed in Skipped, and the rest is read.
//
// A stop (Options::stop) ends the run early, between two reads of a file,
// between files and units, and before the evaluation: the report comes back
// with stopped set, the counts of what was read, and neither verdicts nor
// positions.
//
// Run blocks its caller until everything is read and evaluated, and shares
// nothing with live detection: any number of runs may go at once over one
// Config, which it only reads. The threads it starts end before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "internal/errors/error.h"
#include "internal/eval/trigger.h"
#include "internal/journal/reader.h"
#include "internal/tail/position.h"

namespace korvantile::replay {

struct Verdict;

struct Options {
  int64_t since_nanos = 0;     // how far back to read; zero or less: everything
  int64_t now_unix_nanos = 0;  // when bans are judged, and where Since counts from; 0: now
  std::string rule;            // non-empty: only this rule, and only its log categories' files
  bool rotated = false;        // also read every file's rotated siblings
  int64_t max_events = 0;      // most hits kept; zero or less: kDefaultMaxEvents (500000)
  // Most lines the evaluator holds at once over all its rules; zero or less:
  // what the kept hits can fill, so that nothing is trimmed.
  int64_t max_held = 0;
  // Threads that match file lines; zero or less: as many as the process may
  // run on, at most 4, or what judging leaves of them in a run that judges
  // while it reads (see judges); 1: the caller's thread alone. The report
  // is the same.
  int threads = 0;
  size_t batch_bytes = 0;  // lines handed to a thread at once; 0: 256 KiB
  // Threads that judge the hits of a run that judges while it reads (one
  // file); zero or less: a share of what the process may run on, beside
  // the matching, which then takes the rest unless threads is given (see
  // SplitCpus); 1: the drainer alone. A run given max_held judges with
  // one. The report is the same.
  int judges = 0;
  std::stop_token stop;    // requested: the run ends early (Report::stopped)
  // What an earlier run of the agent has judged already, for the replay at
  // its start: whether that run judged the lines of a verdict that would
  // ban (they made or answered a ban of its rule, or went before an
  // operator's lift), which is then counted in Judged instead: judging them
  // again would lengthen the ban or undo the lift. Asked once per such
  // verdict, on the caller's thread; empty: nothing judged.
  std::function<bool(const Verdict&)> judged;
  // Why an offender is never banned (the machine itself, an exemption);
  // empty when it may be. A verdict that would ban an exempt offender is
  // counted in Exempt instead. Asked as judged is; empty: none is exempt.
  std::function<std::string(std::string_view offender)> exempt;
  // Only the verdicts in force take a place in the report's verdicts; the
  // others are counted alone. For the replay at start, which acts on those
  // and no others: a flood's log read again gives one verdict, with its
  // lines, for every offender its last run banned already.
  bool in_force_only = false;
  // How the journal units are read; null: journalctl found when the run
  // reads its first unit. The agent hands over the one it found at start.
  const journal::Journalctl* journalctl = nullptr;
};

// One trigger as replay judges it. Times are Unix nanoseconds. The
// evidence is the trigger's: its raw lines are trigger.evidence[i].raw, in
// order, held once.
struct Verdict {
  eval::Trigger trigger;
  std::string rule;
  std::string offender;
  int64_t at = 0;         // the time of the trigger's last line
  int64_t ends = 0;       // at plus the first rung; 0 without one
  bool in_force = false;  // ends lies after now, and neither judged nor exempt
  bool judged = false;    // an earlier run judged its lines (Options::judged)
  std::string exempt;     // why the offender is never banned (Options::exempt)
};

// A path that was not read: it holds no regular file.
struct Skipped {
  std::string path;
  std::string error;  // the follower's words, naming the path and what it holds
};

struct Report {
  std::vector<std::string> files;  // in reading order; "journald:" + unit for units
  int64_t lines = 0;               // file lines and journal entries read
  int64_t hits = 0;                // parser matches
  int64_t undated = 0;             // file-line matches whose own time does not read
  int64_t unreadable = 0;          // of those, matches whose parser declares a time field
  int64_t before_span = 0;         // dated file-line matches older than the span: not judged
  int64_t oldest = 0;              // oldest dated match in the span, before the cap; 0: none
  int64_t newest = 0;              // newest dated match in the span, before the cap; 0: none
  std::vector<Verdict> verdicts;   // sorted by time, equal times in the evaluator's order
  int64_t in_force = 0;
  int64_t lapsed = 0;
  int64_t judged = 0;  // would have banned, from lines an earlier run judged
  int64_t exempt = 0;  // would have banned an exempt offender
  int64_t no_sanction = 0;                 // the rule names no ban with a first rung above zero
  std::map<std::string, int64_t> by_rule;  // in-force verdicts per rule
  int64_t capped = 0;                      // matches dropped past the cap
  int64_t capped_since = 0;                // with capped: the oldest match kept
  // Lines the evaluator dropped to stay within max_held: verdicts they
  // would have given are missing.
  int64_t trimmed = 0;
  std::vector<Skipped> skipped;       // paths not read, in reading order
  std::vector<std::string> inactive;       // the evaluator's texts for rules left out
  std::map<std::string, tail::Position> file_pos;  // current files: where reading stopped
  std::map<std::string, std::string> cursors;      // units that gave entries: the last cursor
  bool stopped = false;  // the stop came first: counts so far, no verdicts, no positions
};

errors::Result<Report> Run(const config::Config& cfg, const Options& options);

}  // namespace korvantile::replay
