#include "internal/replay/judge.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "internal/eval/offender_key.h"
#include "internal/netaddr/prefix.h"
#include "internal/queue/queue.h"

namespace korvantile::replay {
namespace {

// Hits handed to a shard at once: its queue's lock is taken once per so
// many, a millisecond or so of its work.
constexpr size_t kShardBatch = 1024;
// Batches waiting for one shard; beyond them the drainer waits for it.
constexpr size_t kShardQueue = 16;
// The fewest usable CPUs on which a run judges on several shards: below,
// the match workers and the reading owner and drainer take them all.
constexpr int kSplitFrom = 6;
// IPv6 keys under "ip" are /64 networks.
constexpr int kIPv6HostBits = 64;

// A trigger with the place of the hit whose feeding made it, in the order
// of judging: by time, then by number.
struct Placed {
  eval::Trigger trigger;
  std::pair<int64_t, uint64_t> at;
};

}  // namespace

const eval::Event& Unpacker::Event(parse::PackedFields fields, const Found& f) {
  ev_.unix_nanos = f.time;
  ev_.seq = f.seq;
  ev_.parser.assign(engine_.Names()[f.parser]);
  engine_.Unpack(f.parser, std::move(fields), f.target != nullptr ? *f.target : "", &ev_.fields);
  return ev_;
}

Split SplitCpus(int usable) {
  if (usable < kSplitFrom) return Split{};
  const int judges = std::max(2, usable / 4);
  return Split{.match = usable - judges, .judges = judges};
}

// One shard: a replayer on a thread of its own, fed batches of hits
// through a bounded queue. The owner's thread adds hits and closes; the
// shard's thread alone touches the replayer and the triggers until it says
// it is done, after which the owner alone reads the triggers.
class Judge::Shard {
 public:
  Shard(const parse::Engine& engine, std::unique_ptr<eval::Replayer> replayer)
      : unpacker_(engine),
        replayer_(std::move(replayer)),
        queue_(kShardQueue),
        thread_([this](std::stop_token stop) { Run(stop); }) {
    filling_.reserve(kShardBatch);
  }
  ~Shard() {
    // A judge dropped before Finish: what is queued is never judged.
    thread_.request_stop();
    queue_.Close();
  }

  void Add(const Found& f) {
    filling_.push_back(&f);
    if (filling_.size() >= kShardBatch) Hand();
  }

  // Hands over what is gathered and ends the feeding.
  void Close() {
    Hand();
    queue_.Close();
  }

  // Waits until every hit is judged and every pending verdict decided.
  void Wait() {
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [this] { return done_; });
  }

  std::vector<Placed>& fed() { return fed_; }
  std::vector<eval::Trigger>& decided() { return decided_; }
  int64_t dropped() const { return dropped_; }

 private:
  void Hand() {
    if (filling_.empty()) return;
    (void)queue_.Push(std::exchange(filling_, {}), thread_.get_stop_token());
    filling_.reserve(kShardBatch);
  }

  void Run(std::stop_token stop) {
    const auto forever = std::chrono::steady_clock::time_point::max();
    std::pair<int64_t, uint64_t> at;
    const auto keep_fed = [&](eval::Trigger&& t) { fed_.push_back(Placed{std::move(t), at}); };
    while (std::optional<std::vector<const Found*>> batch = queue_.TakeUntil(forever, stop)) {
      for (const Found* f : *batch) {
        at = {f->time, f->seq};
        replayer_->Feed(unpacker_.Event(f->fields, *f), keep_fed);
      }
    }
    if (stop.stop_requested()) return;
    replayer_->Finish([&](eval::Trigger&& t) { decided_.push_back(std::move(t)); }, &dropped_);
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The evaluation goes back to the heap here, beside the other shards'
    // and while the owner merges the triggers.
    replayer_.reset();
  }

  Unpacker unpacker_;
  std::unique_ptr<eval::Replayer> replayer_;
  std::vector<const Found*> filling_;  // owner only: hits not yet handed over
  queue::Queue<std::vector<const Found*>> queue_;
  std::vector<Placed> fed_;              // made while fed, by the hit fed
  std::vector<eval::Trigger> decided_;  // by Finish
  int64_t dropped_ = 0;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;  // guarded by mu_
  std::jthread thread_;  // last: started once the rest is in place
};

errors::Result<std::unique_ptr<Judge>> Judge::New(
    const parse::Engine& engine, const std::vector<std::shared_ptr<config::Rule>>& rules,
    const eval::Options& bounds, int64_t count,
    const std::map<std::string, int64_t, std::less<>>& per_parser, int shards) {
  std::vector<std::unique_ptr<eval::Replayer>> replayers;
  for (int i = 0; i < std::max(shards, 1); ++i) {
    auto r = eval::Replayer::New(rules, bounds, count, per_parser);
    if (!r) return std::unexpected(r.error());
    replayers.push_back(std::move(*r));
  }
  return std::unique_ptr<Judge>(new Judge(engine, std::move(replayers), rules));
}

Judge::Judge(const parse::Engine& engine, std::vector<std::unique_ptr<eval::Replayer>> replayers,
             const std::vector<std::shared_ptr<config::Rule>>& rules)
    : unpacker_(engine) {
  if (replayers.size() == 1) {
    alone_ = std::move(replayers.front());
    return;
  }
  for (const auto& rule : rules) {
    auto key = eval::MakeKeyFunc(rule->group_by);
    if (!key) continue;  // such a rule is refused by the replayers already
    v4_bits_ = std::min(v4_bits_, key->by_ip ? 32 : std::min(key->bits, 32));
    v6_bits_ = std::min(v6_bits_, key->by_ip ? kIPv6HostBits : std::min(key->bits, 128));
  }
  for (auto& r : replayers) shards_.push_back(std::make_unique<Shard>(engine, std::move(r)));
}

Judge::~Judge() = default;

size_t Judge::ShardOf(const Found& f) {
  const eval::Event& ev = unpacker_.Event(f.fields, f);
  const std::optional<netaddr::Addr> a = eval::ParseAddr(ev.fields.Get("ip"), /*usable=*/true);
  if (!a) return 0;
  const netaddr::Prefix route = netaddr::Prefix::Make(*a, a->Is4() ? v4_bits_ : v6_bits_).Masked();
  // Mixed, so that networks whose low bits are all zero spread too.
  const uint64_t h = std::hash<netaddr::Prefix>()(route) * 0x9e3779b97f4a7c15ull;
  return static_cast<size_t>((h >> 32) % shards_.size());
}

void Judge::Feed(const Found& f) {
  if (alone_ != nullptr) {
    alone_->Feed(unpacker_.Event(f.fields, f),
                 [this](eval::Trigger&& t) { triggers_.push_back(std::move(t)); });
    return;
  }
  shards_[ShardOf(f)]->Add(f);
}

namespace {

// Moves the triggers of every list, each in order of its lines, into out
// in order of their lines; no two lists hold one line, and the triggers of
// one line keep their order.
void Merge(std::vector<std::vector<Placed>*> lists, std::deque<eval::Trigger>* out) {
  std::vector<size_t> next(lists.size());
  for (;;) {
    size_t best = lists.size();
    for (size_t i = 0; i < lists.size(); ++i) {
      if (next[i] == lists[i]->size()) continue;
      if (best == lists.size() || (*lists[i])[next[i]].at < (*lists[best])[next[best]].at) {
        best = i;
      }
    }
    if (best == lists.size()) return;
    out->push_back(std::move((*lists[best])[next[best]++].trigger));
  }
}

}  // namespace

std::deque<eval::Trigger> Judge::Finish(int64_t* dropped) {
  if (alone_ != nullptr) {
    alone_->Finish([this](eval::Trigger&& t) { triggers_.push_back(std::move(t)); }, dropped);
    return std::move(triggers_);
  }
  for (auto& s : shards_) s->Close();
  std::vector<std::vector<Placed>*> fed;
  int64_t lost = 0;
  for (auto& s : shards_) {
    s->Wait();
    fed.push_back(&s->fed());
    lost += s->dropped();
  }
  if (dropped != nullptr) *dropped = lost;
  std::deque<eval::Trigger> out;
  Merge(std::move(fed), &out);
  // A replayer fed in order of time meets no line older than its group's
  // newest, so no verdict of it waits for lines to come: Finish decides
  // none, and any it did would follow the others here.
  for (auto& s : shards_) {
    for (eval::Trigger& t : s->decided()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace korvantile::replay
