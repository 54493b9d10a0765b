#include "internal/replay/replay.h"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/clock/clock.h"
#include "internal/eval/evaluator.h"
#include "internal/journal/reader.h"
#include "internal/parse/engine.h"
#include "internal/replay/judge.h"
#include "internal/replay/keeper.h"
#include "internal/replay/match_pool.h"
#include "internal/replay/sources.h"
#include "internal/replay/whole_file.h"
#include "internal/tail/file.h"
#include "internal/text/quote.h"
#include "internal/timefmt/timefmt.h"

namespace korvantile::replay {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// a + b, held at the ends of the range instead of wrapping.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// The kept hits as the evaluator pulls them after the reading, in order;
// each run of hits goes back to the heap once it has been taken.
class HitStream {
 public:
  HitStream(const parse::Engine& engine, std::vector<std::vector<Found>> runs)
      : unpacker_(engine), runs_(std::move(runs)) {
    std::vector<int64_t> per(engine.Names().size());
    for (const std::vector<Found>& run : runs_) {
      events_.count += static_cast<int64_t>(run.size());
      for (const Found& f : run) ++per[f.parser];
    }
    for (size_t i = 0; i < per.size(); ++i) {
      if (per[i] > 0) events_.per_parser[engine.Names()[i]] += per[i];
    }
    events_.next = [this] { return Next(); };
  }
  HitStream(const HitStream&) = delete;
  HitStream& operator=(const HitStream&) = delete;

  const eval::ReplayEvents& events() const { return events_; }

 private:
  const eval::Event* Next() {
    while (run_ < runs_.size() && at_ == runs_[run_].size()) {
      std::vector<Found>().swap(runs_[run_]);
      ++run_;
      at_ = 0;
    }
    if (run_ == runs_.size()) return nullptr;
    Found& f = runs_[run_][at_++];
    return &unpacker_.Event(std::move(f.fields), f);
  }

  Unpacker unpacker_;
  std::vector<std::vector<Found>> runs_;
  size_t run_ = 0;  // the run being taken
  size_t at_ = 0;   // the next hit of it
  eval::ReplayEvents events_;
};

// How far a hit may come after newer ones and still be judged while the
// run reads on: a log's lines are written in order of their stamps but for
// a few seconds, as several processes write to one log.
constexpr int64_t kStreamSlack = 60'000'000'000;

// The evaluation of the hits as they are read, for a run whose hits come in
// order of time (one log file) but for kStreamSlack: it judges while the pool
// matches on, instead of after everything is read. A hit waits until the
// run has read one kStreamSlack newer, and the waiting ones are judged in
// order of time and number, which is the order of all the kept hits as long
// as no hit comes older than one judged already, by its Judge (on several
// threads at once on a large machine). It holds the triggers, which
// become verdicts once the reading is over, so that a run that turns out
// to need the kept hits (such a hit, or more hits than the cap keeps) drops
// it with nothing judged and evaluates the kept hits instead, as if it had
// never been.
class Streamer {
 public:
  explicit Streamer(std::unique_ptr<Judge> judge) : judge_(std::move(judge)) {}

  // Takes a run of hits numbered after those before; false when one is older
  // than a hit judged already or when fits (whether the keeper keeps it
  // all) is false: the stream is then of no use. The hits are the keeper's,
  // which keeps the run's vector as it is: they stay in place until Finish.
  bool Take(const std::vector<Found>& run, bool fits) {
    if (!fits) return false;
    for (const Found& f : run) {
      if (f.time < judged_) return false;
      // A log's hits nearly always come in order: a hit goes at the end of
      // those waiting, and only one older than the last is put in its place.
      if (head_ == waiting_.size() || !Earlier(f, *waiting_.back())) {
        waiting_.push_back(&f);
      } else {
        const auto later = [](const Found* a, const Found* b) { return Earlier(*a, *b); };
        waiting_.insert(std::upper_bound(waiting_.begin() + static_cast<ptrdiff_t>(head_),
                                         waiting_.end(), &f, later),
                        &f);
      }
      newest_ = std::max(newest_, f.time);
    }
    const int64_t due = SaturatingAdd(newest_, -kStreamSlack);
    while (head_ < waiting_.size() && waiting_[head_]->time <= due) JudgeOldest();
    // The judged places at the front are dropped once they are most of
    // the buffer, which is then reused, never grown past the hits of a
    // minute or so.
    if (head_ > 0 && head_ * 2 >= waiting_.size()) {
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
    return true;
  }

  // The triggers in the evaluator's order, every pending verdict decided.
  std::deque<eval::Trigger> Finish(int64_t* dropped) {
    while (head_ < waiting_.size()) JudgeOldest();
    return judge_->Finish(dropped);
  }

 private:
  // The order of judging: by time, then by number.
  static bool Earlier(const Found& a, const Found& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.seq < b.seq;
  }

  void JudgeOldest() {
    const Found& f = *waiting_[head_++];
    judged_ = f.time;
    judge_->Feed(f);
  }

  std::unique_ptr<Judge> judge_;
  // In order of Earlier from head_ on: hits taken, not yet judged.
  std::vector<const Found*> waiting_;
  size_t head_ = 0;  // the oldest hit not yet judged
  int64_t newest_ = std::numeric_limits<int64_t>::min();  // the newest hit taken
  int64_t judged_ = std::numeric_limits<int64_t>::min();  // the time of the last hit judged
};

// One run's reading: matches every line (file lines through the pool),
// counts it in the report and offers the dated hits within the span to the
// keeper. The hits keep their
// captures: the evaluator reads the offender's field once per threshold, and
// deriving it again from the line each time cost more than reading the
// logs, while the captures add a few dozen bytes per kept hit.
class Reader {
 public:
  Reader(parse::Engine engine, int64_t now, std::optional<int64_t> start, int64_t max_events,
         std::stop_token stop)
      : engine_(std::move(engine)),
        ref_(timefmt::InLocalZone(now)),
        start_(start),
        stop_(std::move(stop)),
        keeper_(max_events) {}

  errors::Status StartPool(const config::Config& cfg, int threads, size_t batch_bytes) {
    for (const auto& p : cfg.parsers) {
      timed_.push_back(!p->time_field.empty() && !p->time_format.empty());
    }
    auto pool = MatchPool::New(
        cfg.parsers, threads, batch_bytes, ref_, [this](Batch& b) { Drain(b); },
        stop_);
    if (!pool) return std::unexpected(pool.error());
    pool_ = std::move(*pool);
    return {};
  }

  errors::Status ReadFile(const Source& src) {
    if (!Exists(src.path)) return {};
    report_.files.push_back(src.path);
    return src.rotated ? ReadRotated(src) : ReadCurrent(src);
  }

  // Drains the lines of the files read so far, in their order.
  void FinishFiles() { pool_->Flush(); }

  errors::Status ReadUnit(const journal::Journalctl& journalctl, const config::LogInput& in,
                          int64_t since) {
    report_.files.push_back("journald:" + in.unit);
    auto st = journalctl.Past(stop_, in.unit, since, [&](journal::Entry&& e) { Entry(in, e); });
    // A stop ends journalctl early; what it cut short is no failure.
    if (!st && !Stopped()) return errors::FailWrap(st.error(), "replay journald:" + in.unit);
    return {};
  }

  bool Stopped() const { return stop_.stop_requested(); }

  // Evaluates the hits as they are read, while they come in order and fit
  // in the keeper (see Streamer).
  void StreamTo(std::unique_ptr<Streamer> streamer) { streamer_ = std::move(streamer); }
  // The streamer, while every hit so far went to it; else null.
  Streamer* streamer() { return streamer_.get(); }
  // Hands the streamer over, with what it holds of the evaluation.
  std::unique_ptr<Streamer> TakeStreamer() { return std::move(streamer_); }

  Report& report() { return report_; }
  Keeper& keeper() { return keeper_; }
  const parse::Engine& engine() const { return engine_; }

 private:
  errors::Status ReadCurrent(const Source& src) {
    tail::FileOptions options;
    options.from_start = true;
    tail::File f(src.path, src.path, options);
    const tail::LineFn fn = [&](const tail::TailLine& l) { pool_->Line(src, l.text); };
    for (;;) {
      if (Stopped()) {
        (void)f.Close();
        return {};
      }
      const int64_t before = f.position().offset;
      if (auto st = f.PollNow(fn); !st) {
        (void)f.Close();
        // What holds no regular file is the follower's to refuse, and ends
        // only the reading of this path.
        if (st.error().code() == errors::Code::kInvalid) {
          report_.files.pop_back();
          report_.skipped.push_back(Skipped{src.path, st.error().message()});
          return {};
        }
        return errors::FailWrap(st.error(), "replay " + src.path);
      }
      if (f.position().offset == before) break;
    }
    report_.file_pos[src.path] = f.position();
    (void)f.Close();
    return {};
  }

  errors::Status ReadRotated(const Source& src) {
    auto st = ReadWhole(
        src.path, [&](std::string_view line) { pool_->Line(src, line); }, stop_);
    if (!st) return errors::FailWrap(st.error(), "replay " + src.path);
    return {};
  }

  // Counts a matched batch of file lines and keeps its dated hits within
  // the span, in the order of the lines. It runs on the pool's drainer
  // while files are read: it alone touches the counts of hits, the keeper
  // and the streamer until FinishFiles returns, and the reading touches
  // only the report's files, positions and skipped paths.
  void Drain(Batch& b) {
    report_.lines += static_cast<int64_t>(b.lines());
    std::vector<Found>& found = b.found;
    size_t kept = 0;
    for (Found& f : found) {
      ++report_.hits;
      if (!f.dated) {
        ++report_.undated;
        if (timed_[f.parser]) ++report_.unreadable;
        continue;
      }
      if (start_ && f.time < *start_) {
        ++report_.before_span;
        continue;
      }
      Number(f);
      if (&found[kept] != &f) found[kept] = std::move(f);
      ++kept;
    }
    found.resize(kept);
    if (streamer_ != nullptr && !streamer_->Take(found, keeper_.Fits(kept))) streamer_.reset();
    keeper_.AddRun(std::exchange(found, {}));
  }

  void Entry(const config::LogInput& in, const journal::Entry& e) {
    ++report_.lines;
    report_.cursors[in.unit] = e.cursor;
    if (start_ && e.unix_nanos < *start_) return;
    e.AppendLine(&journal_line_);
    engine_.Match(in.category, journal_line_, &hits_, &journal_arena_);
    for (parse::Hit& hit : hits_) {
      ++report_.hits;
      Found f;
      f.time = e.unix_nanos;
      f.dated = true;
      f.parser = hit.index;
      f.fields = hit.fields.Pack();
      Number(f);
      streamer_.reset();  // the units' hits come after every file's
      keeper_.Add(std::move(f));
    }
  }

  // Numbers a dated hit within the span, which is then kept.
  void Number(Found& f) {
    const int64_t t = f.time;
    if (report_.oldest == 0 || report_.oldest > t) report_.oldest = t;
    if (report_.newest == 0 || report_.newest < t) report_.newest = t;
    f.seq = ++seq_;
  }

  parse::Engine engine_;     // journal entries'
  const timefmt::Time ref_;  // now, for reading line times without a year or zone
  const std::optional<int64_t> start_;
  const std::stop_token stop_;
  Keeper keeper_;
  Report report_;
  uint64_t seq_ = 0;  // numbers every hit of the run, files and units alike
  std::vector<parse::Hit> hits_;
  parse::HitArena journal_arena_;  // the room of the journal entries' hits
  std::string journal_line_;
  std::vector<bool> timed_;  // by parser index: whether it declares a time field
  std::unique_ptr<Streamer> streamer_;
  std::unique_ptr<MatchPool> pool_;  // file lines'; last, so that it stops first
};

// The categories whose files the rules read: those of their parsers.
std::set<std::string> CategoriesOf(const config::Config& cfg,
                                   const std::vector<std::shared_ptr<config::Rule>>& rules) {
  std::set<std::string> out;
  for (const auto& rule : rules) {
    for (const config::MatchEntry& m : rule->match) {
      for (const auto& p : cfg.parsers) {
        if (p->name == m.parser) {
          out.insert(p->category);
          break;
        }
      }
    }
  }
  return out;
}

// The first duration of the ban policy of the first kept rule of that name
// that names an existing policy with durations; nothing without one.
std::optional<int64_t> FirstRung(const std::vector<std::shared_ptr<config::Rule>>& rules,
                                 const std::map<std::string, const config::Policy*>& policies,
                                 const std::string& name) {
  for (const auto& rule : rules) {
    if (rule->name != name || rule->ban.empty()) continue;
    auto it = policies.find(rule->ban);
    if (it == policies.end() || it->second->durations.empty()) continue;
    return it->second->durations.items.front().ns;
  }
  return std::nullopt;
}

// Whether the run evaluates its hits as it reads them (Streamer): when it
// reads one file and no unit, whose hits mostly come in order of time. A
// second file, or a unit, read after the first mostly holds hits older than
// its last, which would leave the stream's work to be done again. A run
// that keeps only the verdicts in force judges each as it comes instead, so
// that it never holds those it drops.
bool Streams(const config::Config& cfg, const std::vector<Source>& sources,
             const Options& options) {
  if (options.in_force_only || sources.size() != 1) return false;
  return std::none_of(cfg.agent.log_inputs.begin(), cfg.agent.log_inputs.end(),
                      [](const config::LogInput& in) { return !in.unit.empty(); });
}

// What a stopped run gives: the counts of what was read, nothing to act on.
Report Cut(Report report) {
  report.file_pos.clear();
  report.cursors.clear();
  report.stopped = true;
  return report;
}

}  // namespace

errors::Result<Report> Run(const config::Config& cfg, const Options& options) {
  const int64_t now =
      options.now_unix_nanos != 0 ? options.now_unix_nanos : clock::SystemClock().NowUnixNanos();
  std::optional<int64_t> start;
  if (options.since_nanos > 0) start = SaturatingAdd(now, -options.since_nanos);

  auto engine = parse::Engine::New(cfg.parsers);
  if (!engine) return std::unexpected(engine.error());

  std::vector<std::shared_ptr<config::Rule>> chosen;
  for (const auto& rule : cfg.rules) {
    if (options.rule.empty() || rule->name == options.rule) chosen.push_back(rule);
  }
  if (!options.rule.empty() && chosen.empty()) {
    return errors::Fail("replay: no rule named " + text::Quote(options.rule));
  }
  std::map<std::string, const config::Policy*> policies;
  for (const auto& p : cfg.policies) policies.emplace(p->name, p.get());

  eval::Partitioned kept = eval::Partition(chosen, /*have_geo=*/false);

  std::optional<std::set<std::string>> wanted;
  if (!options.rule.empty()) wanted = CategoriesOf(cfg, kept.rules);
  auto sources = ListSources(cfg.agent.log_inputs, wanted ? &*wanted : nullptr, options.rotated);
  if (!sources) return std::unexpected(sources.error());

  eval::Options bounds;  // what is left at zero is sized from the kept hits
  bounds.max_events_total = options.max_held;
  Reader reader(std::move(*engine), now, start, options.max_events, options.stop);
  const bool streams = Streams(cfg, *sources, options);
  // A run that judges while it reads shares the CPUs between matching and
  // judging. A bound of the caller's is one over all offenders, which
  // shards could not share without trimming otherwise: such a run is
  // judged by one evaluator.
  Split split;  // the pool's choice of workers, one shard
  if (streams && options.max_held <= 0) {
    split = SplitCpus(UsableCpus());
    if (options.judges > 0) split.judges = options.judges;
  }
  if (options.threads > 0) split.match = options.threads;
  if (auto st = reader.StartPool(cfg, split.match, options.batch_bytes); !st) {
    return std::unexpected(st.error());
  }
  reader.report().inactive = std::move(kept.messages);
  if (streams) {
    // Sized for as many hits as the keeper keeps, of every parser: more
    // than will come, so that nothing is trimmed that the kept hits'
    // evaluation would keep.
    const int64_t cap = options.max_events > 0 ? options.max_events : kDefaultMaxEvents;
    std::map<std::string, int64_t, std::less<>> per_parser;
    for (const auto& p : cfg.parsers) per_parser[p->name] = cap;
    if (auto j = Judge::New(reader.engine(), kept.rules, bounds, cap, per_parser, split.judges)) {
      reader.StreamTo(std::make_unique<Streamer>(std::move(*j)));
    }
  }
  for (const Source& src : *sources) {
    if (reader.Stopped()) break;
    if (auto st = reader.ReadFile(src); !st) return std::unexpected(st.error());
  }
  reader.FinishFiles();
  std::optional<journal::Journalctl> found;
  const journal::Journalctl* journalctl = options.journalctl;
  for (const config::LogInput& in : cfg.agent.log_inputs) {
    if (in.unit.empty() || reader.Stopped()) continue;
    if (journalctl == nullptr) journalctl = &found.emplace();
    if (auto st = reader.ReadUnit(*journalctl, in, options.since_nanos); !st) {
      return std::unexpected(st.error());
    }
  }
  if (reader.Stopped()) return Cut(std::move(reader.report()));

  Report report = std::move(reader.report());
  Keeper& keeper = reader.keeper();
  report.capped = keeper.dropped();
  if (report.capped > 0 && !keeper.empty()) report.capped_since = keeper.oldest();

  // Each trigger is judged as it comes, so that a verdict the report does
  // not keep is never held.
  auto judge = [&](eval::Trigger&& t) {
    // Made in its place, and given back when the report does not keep it.
    Verdict& v = report.verdicts.emplace_back();
    v.rule = t.rule;
    v.offender = t.group;
    v.at = t.unix_nanos;
    v.trigger = std::move(t);
    const std::optional<int64_t> rung = FirstRung(kept.rules, policies, v.rule);
    if (!rung || *rung <= 0) {
      ++report.no_sanction;
    } else {
      v.ends = SaturatingAdd(v.at, *rung);
      if (v.ends <= now) {
        ++report.lapsed;
      } else if (options.judged && options.judged(v)) {
        v.judged = true;
        ++report.judged;
      } else if (options.exempt && !(v.exempt = options.exempt(v.offender)).empty()) {
        ++report.exempt;
      } else {
        v.in_force = true;
        ++report.in_force;
        ++report.by_rule[v.rule];
      }
    }
    if (!v.in_force && options.in_force_only) report.verdicts.pop_back();
  };
  std::jthread freeing;  // joined before the run returns
  if (Streamer* streamer = reader.streamer()) {
    std::deque<eval::Trigger> triggers = streamer->Finish(&report.trimmed);
    // The evaluation and the kept hits (which the streamer judged where
    // they lie) go back to the heap on a thread of their own while the
    // verdicts are made: a million hits and the evaluator's groups take as
    // long to free as the verdicts to make.
    // The keeper is not read again and outlives the thread; its hits are
    // freed as they lie, not sorted first.
    freeing = std::jthread([held = reader.TakeStreamer(), &keeper]() mutable {
      held.reset();
      keeper.Clear();
    });
    // Every trigger becomes a verdict of the report (a streamed run keeps
    // them all): room for them at once, not a buffer doubled a dozen times.
    report.verdicts.reserve(triggers.size());
    for (eval::Trigger& t : triggers) judge(std::move(t));
  } else {
    HitStream hits(reader.engine(), keeper.Take());
    auto evaluated = eval::Evaluator::ReplayFrom(kept.rules, std::move(bounds), hits.events(),
                                                 judge, options.stop, &report.trimmed);
    if (!evaluated) return std::unexpected(evaluated.error());
  }
  if (options.stop.stop_requested()) return Cut(std::move(report));

  // The evaluator gives its triggers nearly always in time order already; a
  // sort would then only take a buffer as large as the verdicts.
  const auto earlier = [](const Verdict& a, const Verdict& b) { return a.at < b.at; };
  if (!std::is_sorted(report.verdicts.begin(), report.verdicts.end(), earlier)) {
    std::stable_sort(report.verdicts.begin(), report.verdicts.end(), earlier);
  }
  return report;
}

}  // namespace korvantile::replay
