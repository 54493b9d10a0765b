/*
 * Feeds log files and journal units, line by line, to the rule engine and the evaluator. Mark may
 * note file sizes early; Start then picks each file's starting position and launches one reader
 * thread per journal unit, and Rescan later adds and drops files matched by patterns. ReadFiles
 * and DrainJournals bring their lines together in Evaluate, while PollAttribution reads the
 * attribution logs into the index instead. The sets and maps beside inputs_ hold paths and raw
 * pointers of its entries, so Follow and Rescan must change them together with it.
 */
#include "internal/agent/inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>

#include "internal/file/path.h"
#include "internal/glob/glob.h"

#include "internal/text/strings.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::agent {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Whether a status query of path says it does not exist; any other failure
// (an unreadable directory, say) leaves that open.
bool Gone(const std::string& path) {
  struct stat st {};
  // ENOTDIR counts as gone too: a parent of the path is then no directory, so nothing can exist
  // below it.
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

// Gives the time to judge a line by: its own stamp where that is plausible, otherwise now. A
// missing stamp, or one too far ahead, yields now and leaves the clock untouched. An old stamp is
// taken only if the file has lately been giving old stamps, so a log that lags keeps its own times
// while a single stale line does not.
int64_t LineTime(const parse::Fields& fields, const timefmt::Time& ref, LineClock* clock) {
  const int64_t now = ref.unix_nanos;
  const std::optional<int64_t> t = fields.Time(ref);
  if (!t || *t > now + kLineAheadNanos) return now;
  const bool behind = clock->newest != 0 && now - clock->taken_at <= kLineBehindNanos &&
                      *t >= clock->newest - kLineBehindNanos;
  if (*t < now - kLineBehindNanos && !behind) return now;
  clock->newest = std::max(clock->newest, *t);
  clock->taken_at = now;
  return *t;
}

std::string LineTarget(std::string_view input_target, const parse::Fields& fields) {
  if (!input_target.empty()) return std::string(input_target);
  const std::string_view user = fields.Get("user");
  const size_t at = user.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == user.size()) return "";
  return text::ToLowerASCII(user.substr(at + 1));
}

Inputs::Inputs(log::Logger log, const clock::Clock& clock, attrib::Index& index, Metrics& metrics,
               JournalSource journal, std::function<void()> wake, size_t max_files)
    : log_(std::move(log)),
      clock_(clock),
      index_(index),
      metrics_(metrics),
      journal_(std::move(journal)),
      wake_(std::move(wake)),
      max_files_(max_files) {}

Inputs::~Inputs() {
  // Before the followers go: each gives its open file's watch back, and the
  // news of that must wake no one.
  waker_.reset();
  // All readers are asked to stop before clear joins them one by one, so they wind down side by
  // side and the waits do not add up.
  for (std::jthread& r : readers_) r.request_stop();
  readers_.clear();
}

std::optional<attrib::Format> Inputs::AttributionFormat(const config::LogInput& in) const {
  if (!in.IsAttribution()) return std::nullopt;
  auto format = attrib::ParseFormat(in.attribution);
  if (!format) {
    log_.Error("attribution log format refused", {{"input", in.Name()}, {"err", format.error()}});
    return std::nullopt;
  }
  return std::move(*format);
}

// Nothing means the pattern could not be read, while an empty list means it matched no file.
// Callers treat the two differently.
std::optional<std::vector<std::string>> Inputs::Expand(const config::LogInput& in) const {
  auto paths = in.Expand();
  if (!paths) {
    log_.Error("log input pattern could not be read",
               {{"pattern", in.path}, {"err", paths.error()}});
    return std::nullopt;
  }
  return std::move(*paths);
}

void Inputs::Follow(const config::LogInput& in, const std::string& path, const std::string& pattern,
                    tail::FileOptions start) {
  // Keeps a path from being followed twice when several inputs match it; the first input in the
  // configuration wins.
  followed_.insert(path);
  // A pattern's files share a directory: resolved once per Start or Rescan.
  if (std::string named = file::DirName(path); !resolved_.contains(named)) {
    if (std::string dir = file::RealPath(named); !dir.empty()) log_dirs_.insert(dir);
    resolved_.insert(std::move(named));
  }
  std::optional<attrib::Format> format = AttributionFormat(in);
  start.max_line = kFollowMaxLine;
  start.idle_every_nanos = kFollowIdleNanos;
  start.clock = &clock_;
  start.watcher = &watcher_;
  // Attribution logs have a schedule of their own, so PollAttribution can read them without
  // touching the other files.
  start.schedule = format ? &attribution_due_ : &file_due_;
  start.claims = &claims_;
  auto made = std::make_unique<Input>(Input{.file = std::make_unique<tail::File>(path, path, start),
                                            .opened = {},
                                            .unread = 0,
                                            .failing = "",
                                            .attrib = std::move(format),
                                            .category = in.category,
                                            .path = path,
                                            .pattern = pattern,
                                            .target = in.TargetOf(path),
                                            .link = false,
                                            .link_said = ""});
  // The schedules hand back tail::File pointers, and this map leads from them to the Input. Both
  // objects live on the heap, so the pointers stay good when inputs_ grows.
  of_file_.emplace(made->file.get(), made.get());
  if (made->attrib) attribution_.push_back(made.get());
  inputs_.push_back(std::move(made));
}

// Not a pure question: each refusal is counted for SayBound. It must be asked only for a path that
// would otherwise be followed.
bool Inputs::Room(const std::string& pattern) {
  if (inputs_.size() < max_files_) return true;
  ++left_out_[pattern];
  return false;
}

void Inputs::SayBound(const std::string& pattern, size_t matched) {
  auto it = left_out_.find(pattern);
  if (it == left_out_.end()) return;
  const size_t left = it->second;
  // Said once per pattern. The entry also stays as a memory that files were left out, which makes
  // Rescan start later files of this pattern at their end.
  if (!bounded_.insert(pattern).second) return;
  log_.Warn("log files past the bound are not followed — each holds an open file, and the rest "
            "are kept for enforcement and the state file; raise the agent's open-file limit "
            "(LimitNOFILE) to follow more",
            {{"pattern", pattern},
             {"bound", static_cast<int64_t>(max_files_)},
             {"files", static_cast<int64_t>(matched)},
             {"not_followed", static_cast<int64_t>(left)}});
}

// Notes how long each file is now, so that Start, called later, misses nothing written in between.
// A file of 500 bytes here that has 800 by then is read from byte 500.
void Inputs::Mark(const config::Config& cfg) {
  marked_ = true;
  for (const config::LogInput& in : cfg.agent.log_inputs) {
    if (!in.unit.empty()) continue;
    auto paths = in.Expand();  // a failure is said by Start
    if (!paths) continue;
    for (const std::string& path : *paths) {
      // Only what Start may follow.
      if (marks_.size() >= max_files_) {
        marks_full_ = true;
        return;
      }
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Device and inode go with the size, since an offset means something only within the same
      // file. If two inputs name one path, the first mark is kept.
      marks_.emplace(path, tail::Position{tail::Identity{static_cast<uint64_t>(st.st_dev),
                                                         static_cast<uint64_t>(st.st_ino)},
                                          static_cast<int64_t>(st.st_size)});
    }
  }
}

// A position from the report comes first, then the one noted by Mark; with neither, the defaults
// of FileOptions apply. Files are set up before the waker and the reader threads, so news reaches
// the owner only once everything is in place.
void Inputs::Start(const config::Config& cfg, const replay::Report* report) {
  resolved_.clear();
  for (const config::LogInput& in : cfg.agent.log_inputs) {
    if (!in.unit.empty()) {
      auto u = std::make_unique<Unit>();
      u->name = in.Name();
      u->unit = in.unit;
      u->category = in.category;
      if (report != nullptr) {
        if (auto it = report->cursors.find(in.unit); it != report->cursors.end()) {
          u->cursor = it->second;
        }
      }
      units_.push_back(std::move(u));
      continue;
    }
    std::optional<std::vector<std::string>> paths = Expand(in);
    if (!paths) continue;
    const bool glob = in.IsGlob();
    // This query only decides on the warning. Whether the path is followed depends on the expanded
    // list below.
    if (struct stat st {}; !glob && ::stat(in.path.c_str(), &st) != 0 && errno == ENOENT) {
      log_.Warn("log file does not exist — it is followed from its first line once it appears",
                {{"path", in.path}, {"category", in.category}});
    }
    if (glob) {
      // Known from the start, matched or not: a file that appears under it
      // later is read from its first line.
      (void)patterns_.From(in.path);
      if (!paths->empty()) {
        log_.Info("log input pattern",
                  {{"pattern", in.path}, {"files", paths->size()}, {"category", in.category}});
      } else {
        log_.Warn("log input pattern matches no file yet",
                  {{"pattern", in.path}, {"category", in.category}});
      }
    }
    for (const std::string& path : *paths) {
      // The order matters: asking Room about a path already followed would count it as left out
      // once the bound is reached.
      if (followed_.contains(path) || !Room(in.path)) continue;
      tail::FileOptions start;
      if (report != nullptr) {
        if (auto it = report->file_pos.find(path); it != report->file_pos.end()) {
          start.resume = it->second;
        }
      }
      if (!start.resume && marked_) {
        // Where it stood at the start; a file that was not there then holds
        // only lines written since (unless Mark stopped at the bound).
        auto it = marks_.find(path);
        if (it != marks_.end()) {
          start.resume = it->second;
        } else {
          start.from_start = !marks_full_;
        }
      }
      // A plain path is stored with an empty pattern, which tells Rescan not to drop it when the
      // file disappears.
      Follow(in, path, glob ? in.path : "", start);
    }
    SayBound(in.path, paths->size());
  }
  // The marks serve the first start only; files found later get their position from Rescan.
  marks_.clear();
  if (inputs_.empty() && units_.empty()) {
    log_.Warn("no log inputs declared — the agent enforces but sees nothing");
  }
  if (wake_) waker_.emplace(watcher_.fd(), wake_);
  for (const std::unique_ptr<Unit>& u : units_) {
    // The thread keeps a pointer to the Unit itself, not to the loop variable. The list is
    // complete by now, and each Unit has its own heap object.
    readers_.emplace_back([this, u = u.get()](std::stop_token stop) {
      ReadJournal(stop, u->unit, u->cursor, u->entries, journal_, log_, wake_);
    });
  }
}

std::optional<Inputs::Listing> Inputs::ListingOf(const std::string& pattern) const {
  const std::string dir = file::DirName(config::GlobOf(pattern));
  if (glob::HasMeta(dir)) return std::nullopt;
  Listing at{file::RealPath(dir), 0};
  if (at.dir.empty()) return std::nullopt;
  const std::optional<uint64_t> stamp = watcher_.Changed(at.dir);
  if (!stamp) return std::nullopt;
  at.stamp = *stamp;
  return at;
}

// Works in three steps: expand the patterns whose directory may have changed, look again at the
// known links, then drop files that are gone. Only patterns expanded here can lose files.
void Inputs::Rescan(const config::Config& cfg) {
  Dispatch();  // the directories' news, read before they are listed
  resolved_.clear();
  std::unordered_set<std::string> current;
  // The paths of the patterns expanded in this rescan.
  std::unordered_map<std::string, std::unordered_set<std::string>> matched;
  for (const config::LogInput& in : cfg.agent.log_inputs) {
    if (!in.unit.empty() || !in.IsGlob()) continue;
    current.insert(in.path);
    // A pattern not met before may match files with old content, so those start at their end.
    // Under a known pattern a new path is a new file and is read from its start.
    const bool known = patterns_.From(in.path);
    // A watched directory whose names did not change since its last
    // listing holds no file to follow or drop.
    std::optional<Listing> listing = ListingOf(in.path);
    auto last = listed_.find(in.path);
    // Unless it left files out and there is room for them now.
    const bool waiting = left_out_.contains(in.path) && inputs_.size() < max_files_;
    // Skipping also keeps the pattern out of matched, so none of its files are considered for
    // removal below.
    if (listing && last != listed_.end() && last->second == *listing && !waiting) continue;
    left_out_.erase(in.path);
    std::unordered_set<std::string>& seen = matched[in.path];
    // The stamp was taken before this listing. A name that appears between the two changes the
    // stamp again, so the next rescan expands the pattern once more instead of missing the file.
    std::optional<std::vector<std::string>> paths = Expand(in);
    // With no listing remembered, the next rescan cannot skip this pattern.
    if (!paths || !listing) {
      if (last != listed_.end()) listed_.erase(last);
    } else {
      listed_.insert_or_assign(in.path, std::move(*listing));
    }
    if (!paths) continue;
    // Past the bound, files may have been there all along: from their end.
    const bool from_start = known && !bounded_.contains(in.path);
    for (const std::string& path : *paths) {
      seen.insert(path);
      if (followed_.contains(path) || !Room(in.path)) continue;
      Follow(in, path, in.path, tail::FileOptions{.from_start = from_start});
      log_.Info("watching a new log file", {{"input", path},
                                            {"pattern", in.path},
                                            {"category", in.category},
                                            {"from", from_start ? "its start" : "its end"}});
    }
    SayBound(in.path, paths->size());
  }
  // Only paths that were links when last looked at: any other path that
  // turns into one is opened anew, and checked then.
  for (Input* in : std::vector<Input*>(links_.begin(), links_.end())) CheckLink(*in);
  if (matched.empty()) return;
  const size_t before = inputs_.size();
  std::erase_if(inputs_, [&](const std::unique_ptr<Input>& in) {
    // Plain paths stay, and so do files whose pattern is no longer in the configuration.
    if (in->pattern.empty() || !current.contains(in->pattern)) return false;
    auto of = matched.find(in->pattern);
    // Absence from the listing is not enough: the path must also be confirmed missing, so a failed
    // expansion or an unreadable directory drops nothing that still exists.
    if (of == matched.end() || of->second.contains(in->path) || !Gone(in->path)) return false;
    (void)in->file->Close();
    // Each trace of the entry is removed while it still exists; erase_if destroys it after this
    // returns, and a pointer left in of_file_ or links_ would dangle.
    followed_.erase(in->path);
    of_file_.erase(in->file.get());
    if (in->starved) --starved_;
    links_.erase(in.get());
    backlog_ -= in->unread;
    log_.Info("log file is gone — no longer watching it",
              {{"input", in->path}, {"pattern", in->pattern}});
    return true;
  });
  // Removal leaves dead pointers in attribution_, so the list is rebuilt from the inputs that
  // remain.
  if (inputs_.size() == before) return;
  attribution_.clear();
  for (const std::unique_ptr<Input>& in : inputs_) {
    if (in->attrib) attribution_.push_back(in.get());
  }
}

// Polls one file and then brings what depends on the poll up to date: faults, link checks and the
// backlog. The backlog moves by the difference only, so a file going from 100 unread bytes to 40
// lowers the total by 60.
void Inputs::Read(Input& in, bool now, const tail::LineFn& fn) {
  Note(in, now ? in.file->PollNow(fn) : in.file->Poll(fn));
  Opened(in);
  NoteHeld(in);
  const int64_t unread = in.file->Unread();
  backlog_ += unread - in.unread;
  in.unread = unread;
}

// With now set, each attribution log is read at once, due or not, as needed when a line is about
// to be matched against the index. Otherwise only the files whose schedule says so are read.
void Inputs::PollAttribution(bool now) {
  // No attribution log followed: nothing could answer, so nothing is read
  // (and the news waits for ReadFiles).
  if (attribution_.empty()) return;
  Dispatch();
  const auto read = [&](Input& in) {
    const attrib::Format& format = *in.attrib;
    // A failed read is tried again at the next pass; the index only misses
    // a few ports meanwhile.
    Read(in, now, [&](const tail::TailLine& line) {
      // Lines the format does not recognise are passed over.
      if (std::optional<attrib::Entry> e = format.Read(line.text)) index_.Add(*e);
    });
  };
  if (now) {
    for (Input* in : attribution_) read(*in);
    return;
  }
  // Its own list: a line of a file read below may ask for the attribution
  // logs at once, which reads attribution_ only.
  std::vector<tail::File*> due;
  attribution_due_.Due(clock_.MonotonicNanos(), &due);
  for (tail::File* f : due) read(*of_file_.at(f));
}

// Reads the ordinary logs that are due. The lines of one pass share a single reference time,
// however long the pass takes.
void Inputs::ReadFiles(int64_t now, const Judge& judge) {
  Dispatch();
  file_due_.Due(clock_.MonotonicNanos(), &due_);
  // Taken at the first line: a quiet pass costs no time zone lookup.
  std::optional<timefmt::Time> ref;
  for (tail::File* f : due_) {
    Input& in = *of_file_.at(f);
    Read(in, false, [&](const tail::TailLine& line) {
      if (!ref) ref = timefmt::InLocalZone(now);
      HandleLine(in, line, *ref, judge);
    });
  }
}

// Tells whether a wake brought work for ReadFiles or DrainJournals. News of attribution logs alone
// gives false, as they are on the other schedule.
bool Inputs::Woken() {
  Dispatch();
  if (file_due_.AnyDue(clock_.MonotonicNanos())) return true;
  return std::any_of(units_.begin(), units_.end(),
                     [](const std::unique_ptr<Unit>& u) { return u->entries.size() > 0; });
}

void Inputs::Dispatch() {
  (void)watcher_.Dispatch();
  // Read: news that comes from here on wakes the owner again.
  if (waker_) waker_->Arm();
  // What the watcher's news cannot tell on a local file system: another
  // directory at a followed one's name.
  if (const int64_t now = clock_.MonotonicNanos();
      now - dirs_checked_ >= tail::kWatchedCheckNanos) {
    dirs_checked_ = now;
    watcher_.Check();
  }
  if (watch_said_ || watcher_.failure().empty()) return;
  // Set before logging and not reset, so the failure is reported once and not at every dispatch.
  watch_said_ = true;
  log_.Warn("log files cannot be watched for changes — new lines wait for the idle back-off",
            {{"err", watcher_.failure()}});
}

// Counts the files that lack a descriptor and speaks only at the ends: going from 0 to 1 logs the
// error and from 1 to 0 the recovery, while 1 to 2 and 2 to 1 are silent. The count moves only
// when a file's state changes, so repeated failures do not inflate it.
bool Inputs::NoteStarved(Input& in, const errors::Status& st) {
  const bool starved = !st && tail::OutOfDescriptors(st.error());
  if (starved == in.starved) return starved;
  in.starved = starved;
  if (starved && ++starved_ == 1) {
    log_.Error("log files cannot be opened, no descriptor is left — will keep trying; said "
               "once for every file that lacks one",
               {{"input", in.path}, {"err", st.error()}});
  } else if (!starved && --starved_ == 0) {
    log_.Info("log files open again — descriptors are left");
  }
  return starved;
}

void Inputs::Note(Input& in, const errors::Status& st) {
  // Taken before NoteStarved changes it: a file that recovers from a lack of descriptors is
  // covered by the shared message and gets none of its own.
  const bool was_starved = in.starved;
  const bool starved = NoteStarved(in, st);
  if (st) {
    if (in.failing.empty()) return;
    in.failing.clear();
    if (!was_starved) log_.Info("tail recovered", {{"input", in.path}});
    return;
  }
  const std::string& text = st.error().message();
  // A path that holds no regular file is the same fault at every pass.
  if (st.error().code() == errors::Code::kInvalid) {
    // This returns before the error count below, so a path that is no regular file does not raise
    // that metric at each pass.
    if (text == in.failing) return;
    in.failing = text;
    log_.Warn("log input is not a regular file — not read", {{"input", in.path}, {"err", text}});
    return;
  }
  // Other faults of attribution logs are neither counted nor logged here.
  if (in.attrib) return;
  // Each failed read is counted, but the log speaks only when the text differs from the last
  // fault. A success clears the text, so the same fault is reported again if it returns.
  ++metrics_.errors;
  if (text == in.failing) return;
  in.failing = text;
  if (starved) return;  // said once for all
  log_.Error("tail failed — will keep trying", {{"input", in.path}, {"err", st.error()}});
}

// Reported once per holder. When the file is no longer held the memory is cleared, so a later hold
// by the same name is said again.
void Inputs::NoteHeld(Input& in) {
  const std::string* by = in.file->HeldBy();
  if (by == nullptr) {
    in.held_said.clear();
    return;
  }
  if (*by == in.held_said) return;
  in.held_said = *by;
  log_.Debug("log file already followed under another name — its lines are read there once",
             {{"input", in.path}, {"followed", *by}});
}

// A changed identity means the path now leads to another file. Link checks run at that point and
// not at each poll, which would cost several status queries every time.
void Inputs::Opened(Input& in) {
  const tail::Identity now = in.file->position().ident;
  if (now == in.opened) return;
  in.opened = now;
  CheckLink(in);
}

// Warns when a followed path is a link whose target belongs to another owner or lies outside the
// known log directories. It only warns; reading goes on. Paths that are links stay in links_, so
// Rescan can notice when a target changes without the link itself being reopened.
void Inputs::CheckLink(Input& in) {
  struct stat link {};
  in.link = ::lstat(in.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
  if (!in.link) {
    links_.erase(&in);
    in.link_said.clear();
    return;
  }
  links_.insert(&in);
  const std::string target = file::RealPath(in.path);
  struct stat file {};
  struct stat dir {};
  if (target.empty() || ::stat(target.c_str(), &file) != 0 ||
      ::stat(file::DirName(in.path).c_str(), &dir) != 0) {
    // What was said last is kept, so a target that vanishes and returns unchanged brings no second
    // warning.
    return;  // nothing there to read yet
  }
  // Compared with the owner of the directory holding the link; files of root are exempt. In a
  // root-owned directory a target owned by uid 1000 counts, while a root-owned target in a
  // directory of uid 1000 does not.
  const bool stranger = file.st_uid != dir.st_uid && file.st_uid != 0;
  bool inside = false;
  for (const std::string& d : log_dirs_) inside = inside || file::Within(target, d);
  // A key for comparison and not a message: a foreign target outside the directories gives "owner
  // 1000 outside /srv/app.log". Any change of owner, place or target makes a new key and so a new
  // warning.
  std::string said;
  if (stranger) said = "owner " + std::to_string(file.st_uid) + " ";
  if (!inside) said += "outside";
  said += " " + target;
  if (said == in.link_said) return;
  in.link_said = said;
  if (stranger) {
    log_.Warn("log input links to a file of another owner — that owner can write lines that ban",
              {{"input", in.path},
               {"target", target},
               {"owner", static_cast<int64_t>(file.st_uid)},
               {"dir_owner", static_cast<int64_t>(dir.st_uid)}});
  }
  if (!inside) {
    log_.Warn("log input links outside the log directories — its lines are read from there",
              {{"input", in.path}, {"target", target}});
  }
}

void Inputs::HandleLine(Input& in, const tail::TailLine& line, const timefmt::Time& ref,
                        const Judge& judge) {
  ++metrics_.lines_read;
  metrics_.bytes_read += static_cast<int64_t>(line.text.size());
  // The file has no entry time to offer, so the time is worked out from the line with this file's
  // own clock. The line's offset serves as its sequence number.
  Evaluate(in.category, in.target, line.text, std::nullopt, &in.clock,
           static_cast<uint64_t>(line.position.offset), ref, judge);
}

void Inputs::DrainJournals(int64_t now, const Judge& judge) {
  std::optional<timefmt::Time> ref;  // taken at the first entry, as in ReadFiles
  for (const std::unique_ptr<Unit>& u : units_) {
    // Takes at most one queue's worth from each unit, so a unit that refills as fast as it is
    // drained cannot keep the others waiting.
    for (size_t taken = 0; taken < kJournalQueueSize; ++taken) {
      std::optional<journal::Entry> e = u->entries.TryTake();
      if (!e) break;
      if (!ref) ref = timefmt::InLocalZone(now);
      // Journal entries have no file offset, so a running count per unit stands in as the sequence
      // number.
      ++u->seq;
      ++metrics_.lines_read;
      e->AppendLine(&entry_line_);
      metrics_.bytes_read += static_cast<int64_t>(entry_line_.size());
      // The entry brings its own time, so Evaluate does not call LineTime and the null clock is
      // not touched. With the empty target, only the user field can supply one.
      Evaluate(u->category, "", entry_line_, e->unix_nanos, nullptr, u->seq, *ref, judge);
    }
  }
}

// Runs one line through the engine and passes each hit on as an event. A line may match several
// parsers; the events then share the sequence number, but each has its own fields and, for files,
// its own time.
void Inputs::Evaluate(std::string_view category, std::string_view input_target,
                      std::string_view text, std::optional<int64_t> at, LineClock* clock,
                      uint64_t seq, const timefmt::Time& ref, const Judge& judge) {
  judge.engine.Match(category, text, &hits_);
  // Limits the hit metric to one per line: a line matched by two positive parsers adds 1, and a
  // line with no positive parser adds nothing.
  bool counted = false;
  for (parse::Hit& hit : hits_) {
    if (!counted && judge.evaluator.Positive(hit.parser)) {
      ++metrics_.hits;
      counted = true;
    }
    eval::Event ev;
    ev.unix_nanos = at ? *at : LineTime(hit.fields, ref, clock);
    ev.seq = seq;
    ev.parser = std::string(hit.parser);
    // Worked out while the fields are still whole, since the next step may move them into the
    // event.
    const std::string target = LineTarget(input_target, hit.fields);
    // The raw line travels in the fields; the evaluator takes it from there.
    ev.fields = target.empty() ? std::move(hit.fields) : hit.fields.WithTarget(target);
    // Triggers are handed over hit by hit, so those of the first hit are dealt with before the
    // second is evaluated.
    judge.triggers(judge.evaluator.Process(ev), ref.unix_nanos);
  }
}

// Covers the attribution logs as well as the ordinary ones, but not the journal units, which have
// no path.
std::vector<std::string> Inputs::Paths() const {
  std::vector<std::string> out;
  out.reserve(inputs_.size());
  for (const std::unique_ptr<Input>& in : inputs_) out.push_back(in->path);
  return out;
}

}  // namespace korvantile::agent
