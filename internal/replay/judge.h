// Judge evaluates a streamed run's hits, handed over one at a time in order
// of time and number, and gives the triggers in the order one evaluator fed
// those hits gives them.
//
// With one shard it feeds an eval::Replayer on the caller's thread. With
// more, each hit goes to the shard of its address: the "ip" field masked to
// the coarsest offender key any of the rules takes of it (an IPv4 address
// or IPv6 /64 under "ip", its network under "range:/N"), so that all the
// lines of any one offender of any rule reach one shard; a hit without an
// address goes to the first. Every shard is a Replayer of its own on a
// thread of its own, which unpacks its hits itself, and judges them in the
// order they came. An evaluator's state is that of each offender apart, but
// for what bounds memory: the sweeps of groups that line time has left
// behind free only what no later line could meet, and the shards' bounds
// are sized as the one's would be, so that none of them trims (a run given
// a bound of its own is judged with one shard). Finish merges the triggers
// the shards made by the hit whose feeding made each: the order of one
// evaluator.
//
// The hits are the caller's and stay in place until Finish returns or the
// judge is destroyed. One owner calls Feed and Finish on one thread; the
// shards' threads end before the destructor returns (a judge destroyed
// before Finish drops what they had not judged yet).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/entities.h"
#include "internal/errors/error.h"
#include "internal/eval/evaluator.h"
#include "internal/eval/trigger.h"
#include "internal/parse/engine.h"
#include "internal/replay/match_pool.h"

namespace korvantile::replay {

// Makes the evaluator's events of kept hits again, one at a time, into one
// event that is reused, so that nothing is allocated per hit.
class Unpacker {
 public:
  explicit Unpacker(const parse::Engine& engine) : engine_(engine) {}

  const eval::Event& Event(parse::PackedFields fields, const Found& f);

 private:
  const parse::Engine& engine_;
  eval::Event ev_;
};

// How a run that judges while it reads shares the CPUs.
struct Split {
  int match = 0;   // threads that match (MatchPool::New); 0: the pool's choice
  int judges = 1;  // shards that judge
};

// The share for a process that may run on `usable` CPUs: a quarter of them
// (at least two) judge and the rest match from six on, where the matching
// takes about three times the judging's time; below, the pool's workers
// and one shard, which judges on the drainer's thread.
Split SplitCpus(int usable);

class Judge {
 public:
  // The shards' replayers are made as Replayer::New makes one, of the same
  // rules, bounds and counts; shards below 2 judge on the caller's thread.
  static errors::Result<std::unique_ptr<Judge>> New(
      const parse::Engine& engine, const std::vector<std::shared_ptr<config::Rule>>& rules,
      const eval::Options& bounds, int64_t count,
      const std::map<std::string, int64_t, std::less<>>& per_parser, int shards);
  ~Judge();
  Judge(const Judge&) = delete;
  Judge& operator=(const Judge&) = delete;

  // Judges f, which comes after every hit fed before in order of time and
  // number.
  void Feed(const Found& f);
  // The triggers in the evaluator's order, every pending verdict decided;
  // *dropped gets the lines the bounds dropped, of all shards. Nothing is
  // fed after it.
  std::deque<eval::Trigger> Finish(int64_t* dropped);

 private:
  class Shard;

  Judge(const parse::Engine& engine, std::vector<std::unique_ptr<eval::Replayer>> replayers,
        const std::vector<std::shared_ptr<config::Rule>>& rules);
  // The shard of a hit's address.
  size_t ShardOf(const Found& f);

  Unpacker unpacker_;  // the one shard's, or the router's
  // One shard: its replayer and the triggers it made; else empty.
  std::unique_ptr<eval::Replayer> alone_;
  std::deque<eval::Trigger> triggers_;
  // Of the keys any rule takes: the fewest bits of an IPv4 and an IPv6
  // address, which route a hit.
  int v4_bits_ = 32;
  int v6_bits_ = 64;
  std::vector<std::unique_ptr<Shard>> shards_;  // with more than one
};

}  // namespace korvantile::replay
