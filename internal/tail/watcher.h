// Watcher tells followers that their file changed, so that a quiet file
// costs nothing and a new line is read at the next call instead of after the
// idle back-off. It watches through inotify the directories of the followed
// paths (one watch per directory, the file named in each event), so it sees
// a file made, moved in or away, removed or changed in mode at the path; a
// path that is a symbolic link is also watched at its target's place. And it
// watches the file each follower has open, by its inode (WatchOpen), so that
// every write to it and its truncation are told, through whatever name they
// were made: its own, a hard link in another directory, a link to it.
//
// Contract: a File made with the Watcher in its options adds itself when
// made and at every open, watches the file it opened, and removes itself
// when destroyed; Add says whether the path's directory is watched, so that
// the File may trust its quiet. Dispatch reads the pending events without
// waiting and wakes (File::Wake) every File they name; an overflow of the
// event queue wakes all; a watched directory removed or moved away is no
// longer watched, and its Files are told (File::Unwatch) until they open
// their path again; an Add that finds another directory at a watched name
// watches the new one. Changed stamps the last change of the names in a
// watched directory, so that its owner lists the directory again only when
// they changed.
//
// On a local file system (ext2/3/4, XFS, Btrfs, tmpfs, F2FS) every change
// to a file passes through this kernel, so the news of a directory there
// and of a watched open file is complete: Add says News::kAll for a path
// in it that is no link, and its File looks at the path only when told.
// What inotify cannot tell there, another directory put at a watched one's
// name (or at a link on the way to it), Check finds: the owner calls it at
// least every kWatchedCheckNanos. On other file systems (a network one,
// say) the news is kSome, and the File looks at everything every
// kWatchedCheckNanos and at its open file's size more often.
//
// Where inotify cannot watch an open file (its watches are all taken: the
// per-user limit fs.inotify.max_user_watches), WatchOpen says so, the File
// looks at its open file's size every kGrowthCheckNanos, and from then on
// the directories' watches tell of writes by name too, so that a followed
// file is still read at once when written through its own name. Without
// inotify at all (its instance limit reached) the Watcher does nothing and
// the Files keep their back-off; failure() says why. The events are read
// into one buffer made once; an event costs a lookup, no allocation once
// the names were seen.
//
// Not safe for concurrent use: one owner's task adds, removes and
// dispatches.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvantile::tail {

class File;

// What a Watcher tells of the changes at a path.
enum class News {
  kNone,  // nothing: not watched
  kSome,  // the changes this kernel makes; a look now and then finds the rest
  kAll,   // every change, with Check called
};

struct WatcherOptions {
  // False takes every directory's news as kSome, as on a network file system.
  bool local_complete = true;
  // False watches no open file, as when inotify's watches are all taken.
  bool watch_files = true;
};

class Watcher {
 public:
  explicit Watcher(WatcherOptions options = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Wakes f on changes at path (and at its link target); again is cheap.
  // What f is told of path.
  News Add(File* f, const std::string& path);
  // Tells f of every write to the file it holds open as fd, whatever its
  // name; false when that file cannot be watched (then f looks at its size
  // now and then). Replaces what f watched before.
  bool WatchOpen(File* f, int fd);
  // Stops telling f of its open file's writes.
  void UnwatchOpen(File* f);
  // Forgets f; its places stay watched while other Files follow them.
  void Remove(File* f);
  // Wakes the Files the pending events name; the number of events read.
  int Dispatch();
  // Looks at the directory at each name the followed paths' directories
  // were given, and stops watching one that another directory replaced
  // there, telling its Files (File::Unwatch).
  void Check();
  // A stamp of the last change of the names in dir (as RealPath gives it)
  // in the events read so far: a later stamp once a name was made, moved
  // in or out, or removed there, the event queue was lost, or the
  // directory was watched anew. None when dir is not watched or another
  // directory now has its name.
  std::optional<uint64_t> Changed(const std::string& dir) const;

  // Why inotify cannot be used; empty while it works.
  const std::string& failure() const { return failure_; }
  // The inotify descriptor, readable while events wait for Dispatch (a
  // Waker polls it from its own thread); -1 without inotify.
  int fd() const { return fd_; }

 private:
  // Watches dir when it is not watched yet; false when inotify refuses.
  bool WatchDir(const std::string& dir);
  // The real directory of path, watched; "" when it cannot be resolved or
  // watched. A spelling met before whose directory is still the watched
  // one costs a status query, not a resolution of every component.
  std::string WatchedDirOf(const std::string& path);
  // Wakes f on events at place, whose directory is watched.
  void AddPlace(File* f, const std::string& place);
  void WakeAll();
  // Stops watching the directory of watch wd and tells its Files.
  void Forget(int wd);
  // Wakes the Files that have the file of watch wd open, for an event of
  // that mask; nothing when wd is no open file's watch.
  void WakeOpen(int wd, uint32_t mask);
  // After an open file could not be watched: every directory's watch tells
  // of writes by name from now on.
  void WatchWritesByName();

  // A watched directory: its watch, the directory it was made on, the
  // stamp of the last change of its names, and whether its news is all.
  struct Dir {
    int wd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t changed = 0;
    bool complete = false;
  };

  const WatcherOptions options_;
  uint32_t dir_events_;  // what the directories' watches ask for
  int fd_ = -1;
  std::string failure_;
  uint64_t stamp_ = 0;       // the last stamp given
  uint64_t overflowed_ = 0;  // the stamp of the last event queue lost
  std::unordered_map<std::string, Dir> dirs_;          // directory -> its watch
  // a followed path's directory, as written -> its dirs_ key
  std::unordered_map<std::string, std::string> spelled_;
  std::unordered_map<int, std::string> watches_;       // watch -> directory
  std::unordered_map<std::string, std::vector<File*>> files_;  // place -> its Files
  std::unordered_map<File*, std::vector<std::string>> places_;  // File -> its places
  std::unordered_map<int, std::vector<File*>> open_files_;  // open file's watch -> its Files
  std::unordered_map<File*, int> open_watch_;               // File -> its open file's watch
  std::string key_;     // the place of the event at hand, reused
  std::string events_;  // the read buffer of events
};

}  // namespace korvantile::tail
