// Schedule keeps Files in the order in which they are next due for a read,
// so that a caller following many Files reads only those due: a pass over
// ten thousand quiet files costs what is due in it, not what is followed.
//
// Contract: a File made with the Schedule in its options joins it when made,
// due at once. After each Poll or PollNow it is due again at File::NextDue:
// at once while lines come, while a rotated-away file is open and after a
// failed read; at the end of its idle back-off; and a watched File read to
// its end at its next whole look. Wake (a watcher's news) makes it due at
// once. A File stays due until it is polled, and leaves when destroyed. The
// times are the Files' clock's monotonic nanoseconds.
//
// Due gives the due Files in the order they joined; taking them costs a
// step per due File, and every move of a File a logarithmic step.
//
// Not safe for concurrent use: one owner's task makes, polls and destroys
// the Files and asks Due.
#pragma once

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace korvantile::tail {

class File;

class Schedule {
 public:
  Schedule() = default;
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // Replaces *out with the Files due at or before now, in the order they
  // joined.
  void Due(int64_t now, std::vector<File*>* out);
  // Whether some File is due at or before now.
  bool AnyDue(int64_t now) const { return !entries_.empty() && entries_.begin()->at <= now; }
  // The number of Files in the schedule.
  size_t size() const { return entries_.size(); }

 private:
  friend class File;

  // One File's place: when it is due, and its number in the joining order.
  struct Entry {
    int64_t at = 0;
    uint64_t order = 0;
    File* file = nullptr;
    friend bool operator<(const Entry& a, const Entry& b) {
      return a.at != b.at ? a.at < b.at : a.order < b.order;
    }
  };

  // Enters f, due at once; its place, which f keeps and hands back.
  Entry Join(File* f);
  // Moves f from its place to at; *place is updated.
  void Move(Entry* place, int64_t at);
  void Leave(const Entry& place) { entries_.erase(place); }

  std::set<Entry> entries_;
  uint64_t joined_ = 0;
  std::vector<std::pair<uint64_t, File*>> due_;  // reused by Due
};

}  // namespace korvantile::tail
