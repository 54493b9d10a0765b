// MatchPool matches the lines of a replay's files on a few threads and gives
// the hits back exactly as one thread would have found them: lines are
// gathered into batches of one file's lines, every batch is matched by a
// worker with a parser engine of its own, and the batches are handed to the
// drain callback in the order they were filled, each with its hits in line
// order and, within a line, in parser order.
//
// With workers, the drain callback runs on a thread of the pool's own (the
// drainer), one batch at a time, so that what the owner does with the hits
// (a replay judges them) goes on while the owner reads on: the owner's
// thread only reads lines and hands batches over. Everything the callback
// did happens before Flush (and the destructor) returns; the callback must
// not touch what the owner's thread touches between two Flushes. With fewer
// than two threads no worker starts and every batch is matched and drained
// on the caller's thread when it is full.
//
// The work in flight is bounded: at most two batches per worker are queued,
// matched or being drained at once (each about batch_bytes of lines plus
// its hits); filling one more first waits for the oldest to be drained.
//
// A matched hit (Found) carries its line's own time read against the pool's
// reference time (none when it does not read), and the file's target when
// the source names one. The hits' copies of their lines are taken from
// chunks of a few hundred hits each (parse::HitArena), not one allocation per
// hit, and a batch's hits are handed over as one vector, which the drain may
// keep.
//
// Once the stop token given to New is requested, batches are no longer
// matched (on the caller's thread or by a worker): they are drained with no
// hits, so that an owner going away is not held by work no one reads.
//
// One owner calls Line, Flush and the destructor, from one thread. The
// workers and the drainer live as long as the pool: the destructor stops
// them and waits for them (a drain under way ends first), dropping batches
// not yet drained.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/entities.h"
#include "internal/errors/error.h"
#include "internal/eval/event.h"
#include "internal/parse/engine.h"
#include "internal/parse/hit_arena.h"
#include "internal/replay/sources.h"
#include "internal/timefmt/time.h"

namespace korvantile::replay {

// Lines gathered before a batch is handed to a worker: large enough that
// handing over costs little per line, small enough that a few batches per
// worker stay cheap in memory.
inline constexpr size_t kBatchBytes = 256 * 1024;
// Room a batch keeps beyond its size for the line that fills it, so that an
// ordinary line never grows the buffer.
inline constexpr size_t kLineRoom = 4096;
// Most workers a pool starts, whatever the machine has.
inline constexpr int kMaxWorkers = 4;

// One hit of a batch in the compact form a replay keeps until it is judged:
// its line's own time, the parser's place in the engine's list, and the
// shared copy of its line and captures (parse::Fields::Pack). The worker
// that found it makes it ready, so that the owner's thread only numbers and
// keeps it; Engine::Unpack gives its Fields again.
struct Found {
  parse::PackedFields fields;
  int64_t time = 0;    // the line's own time, when dated
  uint64_t seq = 0;    // the run's number for it, once offered
  // The source's target, when the hit takes it (Fields::TakesTarget); it
  // lives as long as the source.
  const std::string* target = nullptr;
  uint32_t parser = 0;  // index of its parser in the engine's list
  bool dated = false;   // the line's own time was read
};

// Lines of one source, back to back, and once matched their hits.
struct Batch {
  const Source* src = nullptr;
  std::string bytes;
  std::vector<uint32_t> ends;  // where each line ends in bytes
  std::vector<Found> found;    // filled by the matching, in line and parser order
  bool done = false;           // matched; guarded by the pool's mu_

  size_t lines() const { return ends.size(); }
};

using DrainFn = std::function<void(Batch&)>;

// The CPUs this process may run on (a pinned process has fewer than the
// machine), at least 1.
int UsableCpus();

class MatchPool {
 public:
  // threads below 1: as many as the process may run on, at most kMaxWorkers.
  // batch_bytes of 0: kBatchBytes. Fails with the engine's error.
  static errors::Result<std::unique_ptr<MatchPool>> New(
      const std::vector<std::shared_ptr<config::Parser>>& parsers, int threads, size_t batch_bytes,
      timefmt::Time ref, DrainFn drain, std::stop_token stop = {});
  ~MatchPool();
  MatchPool(const MatchPool&) = delete;
  MatchPool& operator=(const MatchPool&) = delete;

  // Adds one line of src; src must outlive the pool's use of it, until the
  // next Flush.
  void Line(const Source& src, std::string_view line);
  // Matches what is gathered and drains every batch in order.
  void Flush();

  // The threads besides the caller's that match; 0 when it matches alone.
  int workers() const { return static_cast<int>(workers_.size()); }

 private:
  MatchPool(size_t batch_bytes, timefmt::Time ref, DrainFn drain, std::stop_token stop);

  void Submit();
  void Work(std::stop_token stop, size_t index);
  // The drainer: drains the batches in flight in order as they are matched.
  void DrainInOrder(std::stop_token stop);
  // Matches b with engine, the hits' lines in arena; touches only those
  // and *hint, the room its last batch's hits took.
  void MatchBatch(parse::Engine& engine, parse::HitArena& arena, size_t* hint, Batch& b) const;
  // A batch to fill: a spare one, else a new one. Takes mu_ with workers.
  std::unique_ptr<Batch> Fresh();

  const size_t batch_bytes_;
  const timefmt::Time ref_;
  const DrainFn drain_;
  const std::stop_token stop_;          // the run's: once requested, nothing more is matched
  std::vector<parse::Engine> engines_;  // one per worker, or the caller's alone
  // The room of the hits each engine makes; the hits of a replay are kept
  // together until they are judged.
  std::vector<parse::HitArena> arenas_;
  // Per engine, the hits its last batch gave: the room the next one's
  // found takes at once, so that it is seldom grown.
  std::vector<size_t> hints_;
  std::unique_ptr<Batch> filling_;  // owner only
  size_t max_in_flight_ = 0;        // with workers: two per worker

  std::mutex mu_;
  std::condition_variable_any work_cv_;   // a batch was queued
  std::condition_variable_any done_cv_;   // a batch was matched
  std::condition_variable room_cv_;       // a batch was drained
  // Submitted and not yet drained, in filling order; the drainer drains
  // the front while it stays here. Guarded by mu_.
  std::deque<std::unique_ptr<Batch>> in_flight_;
  std::deque<Batch*> queue_;                   // waiting for a worker; guarded by mu_
  std::vector<std::unique_ptr<Batch>> spare_;  // drained, kept for their buffers; guarded by mu_
  std::vector<std::jthread> workers_;          // joined after the drainer
  std::jthread drainer_;                       // last: stopped and joined first
};

}  // namespace korvantile::replay
