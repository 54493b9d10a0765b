// Inputs are the agent's log inputs as it reads them: the followed files
// (plain paths and the files of path patterns, each once however many inputs
// name it, the first deciding its category and target) and the journal
// units, each with a reader task of its own that queues entries.
//
// Where a file starts: present at start (or found by a pattern's first
// rescan) at its end, as it stood when Mark took it at the very start, so
// that what is appended while the rest of the start runs is read; with a
// replay position, at that position while it still fits the file; found
// later under a pattern already known, and a plain path that does not exist
// yet, from its start. Rotation and truncation are the follower's. A rescan
// follows the new files of the current configuration's patterns and drops a
// pattern's file only once it no longer exists.
//
// One file is read once, whatever names reach it: its followers share
// claims on the files they open (tail::Claims), so a symbolic link, a hard
// link in another directory or a second pattern naming a followed file
// reads none of its lines (said once at debug) until the follower that
// reads it lets it go.
//
// Each followed file holds a descriptor (two while a rotated-away one is
// read out), so the files followed are bounded (max_files): a file past
// the bound is not followed, and one warning per pattern names it, the
// bound and how to raise it; what the descriptors left serve enforcement
// and the state file. A file opened past the process's limit anyway (by
// another part of the agent, or the system's) is logged once for every
// file that lacks one, and the files retry at their idle interval.
//
// Every line of an ordinary input goes through its category's parsers and
// the evaluator, and the triggers to the caller's handler; it counts
// lines_read and bytes_read, and once in hits when some rule weighs one of
// its parsers positively. Lines of attribution logs only fill the
// attribution index. A failing file read counts one error per pass and is
// logged once per distinct error text, then "tail recovered". A path that
// holds no regular file (a named pipe, a socket, a device, a directory) is
// not read: one warning names it, attribution logs included, and "tail
// recovered" follows once a file is there.
//
// The followed files' directories are watched (tail::Watcher): a file that
// changed is read at the next pass, a quiet one costs nothing until its
// directory says it changed (or its follower's 30 s look comes). A pass
// polls only the followers due (tail::Schedule), so it costs what is due
// in it, not what is followed; the backlog is kept as the followers read. A
// followed path that is a symbolic link is read through it, but a target
// owned by another user than the link's directory (and not by root), or
// one outside the directories of the followed paths, is said once in the
// log, checked at every open and rescan.
//
// With a wake function, the owner is told at once that a line waits,
// rather than finding it at its next timed pass: a tail::Waker calls it
// when the followed files' directories have news (once until the next
// read of the news), and a unit's reader after each entry it queues.
// Woken then says whether the news concerns an ordinary input, so that
// writes beside the followed files, or to an attribution log (read when
// evidence needs it), cost the owner no pass.
//
// Threads: everything but the reader tasks and the waker runs on the
// owner's task (the main loop). The reader tasks touch only their unit's
// queue and the wake function, the waker only the wake function;
// destroying the Inputs stops and joins them. The attribution index has its
// own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/agent.h"
#include "config/config.h"
#include "internal/agent/journal_task.h"
#include "internal/agent/metrics.h"
#include "internal/attrib/format.h"
#include "internal/attrib/index.h"
#include "internal/clock/clock.h"
#include "internal/eval/evaluator.h"
#include "internal/journal/entry.h"
#include "internal/log/log.h"
#include "internal/parse/engine.h"
#include "internal/queue/queue.h"
#include "internal/replay/replay.h"
#include "internal/tail/claims.h"
#include "internal/tail/file.h"
#include "internal/tail/schedule.h"
#include "internal/tail/waker.h"
#include "internal/tail/watcher.h"
#include "internal/timefmt/time.h"

namespace korvantile::agent {

// The follower settings of every followed file: longest line, and the wait
// after a read that found nothing new.
inline constexpr int64_t kFollowMaxLine = 262144;
inline constexpr int64_t kFollowIdleNanos = 2'000'000'000;
// How far a line's own time may lie after, and before, the moment it is
// read and still count at that time.
inline constexpr int64_t kLineAheadNanos = 120'000'000'000;
inline constexpr int64_t kLineBehindNanos = 300'000'000'000;

// What the lines of one followed file told of their times: the newest own
// time taken from them, and the pass time it was taken at; zero for none.
struct LineClock {
  int64_t newest = 0;
  int64_t taken_at = 0;
};

// The time a recognised file line counts at: its own (read against ref,
// the pass's time) when within the bounds above, else ref's time. A file
// read behind its writer keeps its lines' own times: a time older than the
// bound still counts when it lies no more than kLineBehindNanos before the
// newest own time the same file gave, and that was taken no more than
// kLineBehindNanos ago, so that one burst is judged on its own times
// however late it is read. A time far off (a wrong clock or year, a line
// of long ago) still counts at the read time: it is never more than
// kLineAheadNanos ahead of the pass, and a file gives a time behind the
// bound only while its earlier lines, read without a pause, led there.
// Updates *clock when the own time is taken.
int64_t LineTime(const parse::Fields& fields, const timefmt::Time& ref, LineClock* clock);
// The target of a recognised line: the input's when it declares one, else
// the lower-cased text after the last "@" of the "user" field when that "@"
// is neither its first nor its last character, else empty.
std::string LineTarget(std::string_view input_target, const parse::Fields& fields);

// The set of path patterns already met; From tells whether a pattern was
// known and marks it known.
class PatternWatch {
 public:
  bool From(const std::string& pattern) { return !known_.insert(pattern).second; }

 private:
  std::unordered_set<std::string> known_;
};

class Inputs {
 public:
  // What a recognised line goes through: the parsers, the evaluator and the
  // trigger handler of the moment.
  struct Judge {
    parse::Engine& engine;
    eval::Evaluator& evaluator;
    std::function<void(std::vector<eval::Trigger>, int64_t now)> triggers;
  };

  // index and metrics must outlive the Inputs. wake, when given, is called
  // from other tasks (see the header) and must not block. At most
  // max_files files are followed.
  Inputs(log::Logger log, const clock::Clock& clock, attrib::Index& index, Metrics& metrics,
         JournalSource journal = {}, std::function<void()> wake = {},
         size_t max_files = std::numeric_limits<size_t>::max());
  ~Inputs();
  Inputs(const Inputs&) = delete;
  Inputs& operator=(const Inputs&) = delete;

  // Takes where each file of cfg's inputs stands now, for Start: called
  // first thing, so that lines appended while the agent starts are read.
  void Mark(const config::Config& cfg);
  // Builds the inputs of cfg and starts one reader task per unit; with a
  // replay report, files resume where it stopped and units after its last
  // cursor; without one, where Mark found them (a file Mark did not find is
  // new, and read from its start). Called once.
  void Start(const config::Config& cfg, const replay::Report* report);
  // Follows the new files of cfg's patterns and drops the vanished ones.
  void Rescan(const config::Config& cfg);
  // Reads the attribution logs into the index: through the idle back-off,
  // or at once when now is true.
  void PollAttribution(bool now);
  // Reads every other followed file; now is the pass's time.
  void ReadFiles(int64_t now, const Judge& judge);
  // Takes what the units' queues hold, at most one queue's capacity per
  // unit, so a pass ends even while the readers refill them.
  void DrainJournals(int64_t now, const Judge& judge);
  // After a wake: reads the watcher's news, and says whether an ordinary
  // followed file is due now or a unit's queue holds entries.
  bool Woken();
  // Bytes the followed files held beyond what was read of them when their
  // followers last looked (a quiet file is not looked at again for it).
  int64_t Backlog() const { return backlog_; }
  // Whether an attribution log is followed.
  bool HasAttribution() const { return !attribution_.empty(); }

  // The followed paths, in order, and the number of units.
  std::vector<std::string> Paths() const;
  size_t Units() const { return units_.size(); }

 private:
  struct Input {
    std::unique_ptr<tail::File> file;
    tail::Identity opened;  // the file open when last looked at
    int64_t unread = 0;     // what the follower saw unread at its last read
    LineClock clock;        // the times its lines gave
    std::string failing;    // the last read error logged; empty while it reads
    std::optional<attrib::Format> attrib;
    std::string category;
    std::string path;
    std::string pattern;  // empty for a plain path
    std::string target;
    bool link = false;      // the path was a symbolic link when last looked at
    std::string link_said;  // the last warning about the path's link target
    std::string held_said;  // the follower reading its file, as last said
    bool starved = false;   // its last read failed for want of a descriptor
  };
  struct Unit {
    std::string name;
    std::string unit;
    std::string category;
    queue::Queue<journal::Entry> entries{kJournalQueueSize};
    std::string cursor;
    uint64_t seq = 0;
  };

  // The one directory a pattern lists, and the stamp of its names' last
  // change, when every wildcard of the pattern lies in its last component
  // and the directory is watched; else none, and the pattern is expanded at
  // every rescan.
  struct Listing {
    std::string dir;
    uint64_t stamp = 0;
    friend bool operator==(const Listing&, const Listing&) = default;
  };
  std::optional<Listing> ListingOf(const std::string& pattern) const;
  // The compiled attribution format of in, or none (then it is read as an
  // ordinary input).
  std::optional<attrib::Format> AttributionFormat(const config::LogInput& in) const;
  void Follow(const config::LogInput& in, const std::string& path, const std::string& pattern,
              tail::FileOptions start);
  // Whether another file may be followed; a file that may not is counted
  // against its pattern (or plain path).
  bool Room(const std::string& pattern);
  // Says once per pattern that files past the bound were not followed.
  void SayBound(const std::string& pattern, size_t matched);
  // Expands in's path; logs and gives nothing on failure.
  std::optional<std::vector<std::string>> Expand(const config::LogInput& in) const;
  // Polls in's follower (at once when now) with fn, and takes note of what
  // the read gave: Note, Opened and its unread bytes.
  void Read(Input& in, bool now, const tail::LineFn& fn);
  // Logs what a read of in gave, as the header says; an input that is not
  // an attribution log has its errors logged and counted.
  void Note(Input& in, const errors::Status& st);
  // After a poll: a newly opened file's link is checked.
  void Opened(Input& in);
  // Says once what is doubtful about the target of in's path.
  void CheckLink(Input& in);
  // Says once at debug that another follower reads in's file.
  void NoteHeld(Input& in);
  // Keeps the count of the files that lack a descriptor, saying when it
  // leaves and comes back to zero; whether in's read failed for it.
  bool NoteStarved(Input& in, const errors::Status& st);
  // Reads the watcher's news; says once that it cannot watch.
  void Dispatch();
  void HandleLine(Input& in, const tail::TailLine& line, const timefmt::Time& ref,
                  const Judge& judge);
  // Parses one line and hands its events to the evaluator; at is the
  // line's time when it carries its own (journal), else nullopt and the
  // time is LineTime's with the file's clock.
  void Evaluate(std::string_view category, std::string_view input_target, std::string_view text,
                std::optional<int64_t> at, LineClock* clock, uint64_t seq,
                const timefmt::Time& ref, const Judge& judge);

  log::Logger log_;
  const clock::Clock& clock_;
  attrib::Index& index_;
  Metrics& metrics_;
  const JournalSource journal_;

  const std::function<void()> wake_;
  const size_t max_files_;

  // Before the inputs: their followers leave them when destroyed.
  tail::Watcher watcher_;
  tail::Claims claims_;
  // Made by Start when there is a wake function; ends before the watcher
  // whose descriptor it polls.
  std::optional<tail::Waker> waker_;
  tail::Schedule file_due_;         // the ordinary files' followers, by when they are due
  tail::Schedule attribution_due_;  // the attribution logs' followers
  bool watch_said_ = false;         // the watcher's failure was logged
  int64_t dirs_checked_ = 0;        // monotonic nanos of the last watcher_.Check
  // Held by pointer, so that of_file_ and attribution_ stay valid.
  std::vector<std::unique_ptr<Input>> inputs_;
  std::unordered_map<const tail::File*, Input*> of_file_;
  std::vector<Input*> attribution_;   // the inputs that are attribution logs, in order
  std::vector<tail::File*> due_;      // the followers due in this pass, reused
  int64_t backlog_ = 0;               // the sum of the inputs' unread
  std::unordered_set<Input*> links_;  // the inputs whose paths were links when last looked at
  std::unordered_set<std::string> followed_;
  // What Mark found: each file's identity and size, by path; marked_ once
  // Mark ran, marks_full_ when it stopped at the bound.
  std::unordered_map<std::string, tail::Position> marks_;
  bool marked_ = false;
  bool marks_full_ = false;
  // Per pattern (or plain path) that met the bound, the files its last
  // expansion left out; bounded_ holds those said, whose later files are
  // followed from their end (they may have been there all along).
  std::unordered_map<std::string, size_t> left_out_;
  std::unordered_set<std::string> bounded_;
  size_t starved_ = 0;  // the inputs whose last read lacked a descriptor
  std::unordered_set<std::string> log_dirs_;  // the followed paths' directories, resolved
  std::unordered_set<std::string> resolved_;  // directories log_dirs_ took in this Start or Rescan
  PatternWatch patterns_;
  // Per pattern, its directory as at its last expansion, when ListingOf
  // gave one.
  std::unordered_map<std::string, Listing> listed_;
  std::vector<parse::Hit> hits_;  // reused for every line
  std::string entry_line_;        // reused for every journal entry
  std::vector<std::unique_ptr<Unit>> units_;
  // After the units whose queues they fill, so they are joined first.
  std::vector<std::jthread> readers_;
};

}  // namespace korvantile::agent
