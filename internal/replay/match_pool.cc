#include "internal/replay/match_pool.h"

#include <sched.h>

#include <algorithm>
#include <utility>

namespace korvantile::replay {
int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

namespace {

// A drained batch keeps its buffers for the next one.
void Recycle(Batch& b) {
  b.bytes.clear();
  b.ends.clear();
  b.found.clear();
  b.done = false;
}

}  // namespace

MatchPool::MatchPool(size_t batch_bytes, timefmt::Time ref, DrainFn drain, std::stop_token stop)
    : batch_bytes_(batch_bytes > 0 ? batch_bytes : kBatchBytes),
      ref_(ref),
      drain_(std::move(drain)),
      stop_(std::move(stop)) {}

errors::Result<std::unique_ptr<MatchPool>> MatchPool::New(
    const std::vector<std::shared_ptr<config::Parser>>& parsers, int threads, size_t batch_bytes,
    timefmt::Time ref, DrainFn drain, std::stop_token stop) {
  if (threads < 1) threads = std::min(UsableCpus(), kMaxWorkers);
  std::unique_ptr<MatchPool> pool(
      new MatchPool(batch_bytes, ref, std::move(drain), std::move(stop)));
  // Each worker's engine is compiled on a thread of its own: a shipped tree
  // holds a few dozen expressions, compiled once per engine.
  std::vector<std::optional<errors::Result<parse::Engine>>> made(threads < 2 ? 1 : threads);
  {
    std::vector<std::jthread> compiling;
    for (size_t i = 1; i < made.size(); ++i) {
      compiling.emplace_back([&parsers, e = &made[i]] { e->emplace(parse::Engine::New(parsers)); });
    }
    made.front().emplace(parse::Engine::New(parsers));
  }
  for (std::optional<errors::Result<parse::Engine>>& e : made) {
    if (!*e) return std::unexpected(e->error());
    pool->engines_.push_back(std::move(**e));
  }
  // The hits of a replay are kept together until they are judged: chunks
  // of a huge page each.
  for (size_t i = 0; i < pool->engines_.size(); ++i) {
    pool->arenas_.emplace_back(parse::kHugePageBytes);
  }
  pool->hints_.resize(pool->engines_.size());
  if (threads >= 2) {
    pool->max_in_flight_ = 2 * pool->engines_.size();
    for (size_t i = 0; i < pool->engines_.size(); ++i) {
      pool->workers_.emplace_back(
          [p = pool.get(), i](std::stop_token stop) { p->Work(std::move(stop), i); });
    }
    pool->drainer_ =
        std::jthread([p = pool.get()](std::stop_token stop) { p->DrainInOrder(std::move(stop)); });
  }
  return pool;
}

MatchPool::~MatchPool() {
  // All are asked at once, then each joins as it is destroyed, the drainer
  // first; what they may still touch lives in members declared before them.
  drainer_.request_stop();
  for (std::jthread& w : workers_) w.request_stop();
}

void MatchPool::Line(const Source& src, std::string_view line) {
  if (filling_ != nullptr && filling_->src != &src) Submit();
  if (filling_ == nullptr) {
    filling_ = Fresh();
    filling_->src = &src;
  }
  filling_->bytes.append(line);
  filling_->ends.push_back(static_cast<uint32_t>(filling_->bytes.size()));
  if (filling_->bytes.size() >= batch_bytes_) Submit();
}

void MatchPool::Flush() {
  Submit();
  if (workers_.empty()) return;
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return in_flight_.empty(); });
}

std::unique_ptr<Batch> MatchPool::Fresh() {
  {
    std::unique_lock lock(mu_, std::defer_lock);
    if (!workers_.empty()) lock.lock();
    if (!spare_.empty()) {
      std::unique_ptr<Batch> b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  // Room for a full batch at once: grown by doubling, its buffer would be
  // copied a dozen times and touch twice the memory it keeps.
  auto b = std::make_unique<Batch>();
  b->bytes.reserve(batch_bytes_ + kLineRoom);
  return b;
}

void MatchPool::Submit() {
  if (filling_ == nullptr) return;
  std::unique_ptr<Batch> b = std::move(filling_);
  if (workers_.empty()) {
    MatchBatch(engines_.front(), arenas_.front(), &hints_.front(), *b);
    drain_(*b);
    Recycle(*b);
    spare_.push_back(std::move(b));
    return;
  }
  {
    std::unique_lock lock(mu_);
    room_cv_.wait(lock, [&] { return in_flight_.size() < max_in_flight_; });
    queue_.push_back(b.get());
    in_flight_.push_back(std::move(b));
  }
  work_cv_.notify_one();
}

void MatchPool::DrainInOrder(std::stop_token stop) {
  for (;;) {
    Batch* b = nullptr;
    {
      std::unique_lock lock(mu_);
      // A stop (the pool is going away) drains nothing more.
      if (!done_cv_.wait(lock, stop, [&] { return !in_flight_.empty() && in_flight_.front()->done; }) ||
          stop.stop_requested()) {
        return;
      }
      // It stays in flight while it is drained, so that the bound holds.
      b = in_flight_.front().get();
    }
    drain_(*b);
    Recycle(*b);
    {
      std::lock_guard lock(mu_);
      spare_.push_back(std::move(in_flight_.front()));
      in_flight_.pop_front();
    }
    room_cv_.notify_all();
  }
}

void MatchPool::Work(std::stop_token stop, size_t index) {
  parse::Engine& engine = engines_[index];
  parse::HitArena& arena = arenas_[index];
  size_t& hint = hints_[index];
  for (;;) {
    Batch* b = nullptr;
    {
      std::unique_lock lock(mu_);
      // A stop leaves queued batches unmatched: the owner is going away.
      if (!work_cv_.wait(lock, stop, [&] { return !queue_.empty(); }) || stop.stop_requested()) {
        return;
      }
      b = queue_.front();
      queue_.pop_front();
    }
    MatchBatch(engine, arena, &hint, *b);
    {
      std::lock_guard lock(mu_);
      b->done = true;
    }
    done_cv_.notify_one();
  }
}

void MatchPool::MatchBatch(parse::Engine& engine, parse::HitArena& arena, size_t* hint,
                           Batch& b) const {
  if (stop_.stop_requested()) return;
  const Source& src = *b.src;
  // A little more than the last batch's: the drain keeps the vector as it is.
  b.found.reserve(*hint + *hint / 8 + 16);
  std::vector<parse::Hit> hits;
  uint32_t begin = 0;
  for (size_t i = 0; i < b.ends.size(); ++i) {
    const std::string_view line(b.bytes.data() + begin, b.ends[i] - begin);
    begin = b.ends[i];
    engine.Match(src.category, line, &hits, &arena);
    for (parse::Hit& hit : hits) {
      Found& f = b.found.emplace_back();
      if (std::optional<int64_t> t = hit.fields.Time(ref_)) {
        f.time = *t;
        f.dated = true;
      }
      f.parser = hit.index;
      if (hit.fields.TakesTarget(src.target)) f.target = &src.target;
      f.fields = hit.fields.Pack();
    }
  }
  *hint = b.found.size();
}

}  // namespace korvantile::replay
