#include "internal/tail/watcher.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/file/path.h"
#include "internal/tail/file.h"

namespace korvantile::tail {
namespace {

// What changes a followed path in a watched directory: a file made or
// moved to the name, the name moved away or removed, and a change of owner
// or mode; and the directory itself moved away (its removal ends the watch
// by itself). Writes are told by the open file's own watch, which merges a
// run of them into one event; a directory's watch adds IN_MODIFY only once
// an open file could not be watched.
constexpr uint32_t kDirEvents =
    IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_MOVE_SELF | IN_ONLYDIR;
// What changes an open file's bytes: writes and truncation.
constexpr uint32_t kOpenEvents = IN_MODIFY;
// The events that change the names a listing of the directory gives.
constexpr uint32_t kNameEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
// Room for many events per read; each is at most a header and a name.
constexpr size_t kEventBuffer = 64 * 1024;

// Whether dir lies on a file system that only this kernel changes, so that
// inotify tells of every change in it.
bool OnLocalFileSystem(const std::string& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Watcher::Watcher(WatcherOptions options) : options_(options), dir_events_(kDirEvents) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    failure_ = std::string("inotify: ") + std::strerror(errno);
    return;
  }
  events_.resize(kEventBuffer);
}

Watcher::~Watcher() {
  if (fd_ >= 0) ::close(fd_);
}

News Watcher::Add(File* f, const std::string& path) {
  if (fd_ < 0) return News::kNone;
  const std::string dir = WatchedDirOf(path);
  if (dir.empty()) return News::kNone;
  AddPlace(f, file::JoinPath(dir, BaseName(path)));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // The target's place too; a link whose target cannot be watched is not
    // trusted to report its changes.
    const std::string target = file::RealPath(path);
    if (target.empty() || !WatchDir(file::DirName(target))) return News::kNone;
    AddPlace(f, target);
    return News::kSome;
  }
  auto it = dirs_.find(dir);
  return it != dirs_.end() && it->second.complete ? News::kAll : News::kSome;
}

std::string Watcher::WatchedDirOf(const std::string& path) {
  const std::string named = file::DirName(path);
  struct stat st {};
  if (::stat(named.c_str(), &st) != 0) return "";
  if (auto it = spelled_.find(named); it != spelled_.end()) {
    auto dir = dirs_.find(it->second);
    if (dir != dirs_.end() && dir->second.dev == st.st_dev && dir->second.ino == st.st_ino) {
      return it->second;
    }
  }
  std::string real = file::RealPath(named);
  if (real.empty() || !WatchDir(real)) return "";
  spelled_.insert_or_assign(named, real);
  return real;
}

void Watcher::AddPlace(File* f, const std::string& place) {
  std::vector<std::string>& mine = places_[f];
  if (std::find(mine.begin(), mine.end(), place) != mine.end()) return;
  mine.push_back(place);
  files_[place].push_back(f);
}

bool Watcher::WatchDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  if (auto it = dirs_.find(dir); it != dirs_.end()) {
    if (it->second.dev == st.st_dev && it->second.ino == st.st_ino) return true;
    // Another directory at the name (the old one removed or moved while a
    // file in it was open): the watch went with the old one.
    (void)::inotify_rm_watch(fd_, it->second.wd);
    Forget(it->second.wd);
  }
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), dir_events_);
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) {
      failure_ = "inotify watch of " + dir + ": " + std::strerror(errno);
    }
    return false;
  }
  // Two spellings of one directory share its watch; the first is kept.
  if (watches_.contains(wd)) return true;
  dirs_.emplace(dir,
                Dir{wd, st.st_dev, st.st_ino, ++stamp_,
                    options_.local_complete && OnLocalFileSystem(dir)});
  watches_.emplace(wd, dir);
  return true;
}

std::optional<uint64_t> Watcher::Changed(const std::string& dir) const {
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return std::nullopt;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_dev != it->second.dev || st.st_ino != it->second.ino) {
    return std::nullopt;
  }
  return std::max(it->second.changed, overflowed_);
}

void Watcher::Check() {
  std::vector<int> replaced;
  for (const auto& [named, real] : spelled_) {
    auto dir = dirs_.find(real);
    if (dir == dirs_.end()) continue;
    struct stat st {};
    if (::stat(named.c_str(), &st) == 0 && st.st_dev == dir->second.dev &&
        st.st_ino == dir->second.ino) {
      continue;
    }
    replaced.push_back(dir->second.wd);
  }
  for (const int wd : replaced) {
    (void)::inotify_rm_watch(fd_, wd);
    Forget(wd);
  }
}

bool Watcher::WatchOpen(File* f, int fd) {
  UnwatchOpen(f);
  if (fd_ < 0) return false;
  if (!options_.watch_files) {
    WatchWritesByName();
    return false;
  }
  // Through the descriptor: the path may name another file by now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(fd_, self.c_str(), kOpenEvents);
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) {
      failure_ = std::string("inotify watch of an open log file: ") + std::strerror(errno) +
                 " (fs.inotify.max_user_watches) — its writes through other names are looked "
                 "for every few seconds";
    }
    WatchWritesByName();
    return false;
  }
  open_files_[wd].push_back(f);
  open_watch_.emplace(f, wd);
  return true;
}

void Watcher::UnwatchOpen(File* f) {
  auto it = open_watch_.find(f);
  if (it == open_watch_.end()) return;
  const int wd = it->second;
  open_watch_.erase(it);
  auto files = open_files_.find(wd);
  if (files == open_files_.end()) return;
  std::erase(files->second, f);
  if (!files->second.empty()) return;
  open_files_.erase(files);
  (void)::inotify_rm_watch(fd_, wd);
}

void Watcher::WatchWritesByName() {
  if ((dir_events_ & IN_MODIFY) != 0) return;
  dir_events_ |= IN_MODIFY;
  std::vector<int> replaced;
  for (const auto& [name, dir] : dirs_) {
    // The same directory keeps its watch, now with the new events.
    const int wd = ::inotify_add_watch(fd_, name.c_str(), dir_events_ | IN_MASK_ADD);
    if (wd == dir.wd) continue;
    if (wd >= 0 && !watches_.contains(wd)) (void)::inotify_rm_watch(fd_, wd);
    replaced.push_back(dir.wd);
  }
  for (const int wd : replaced) {
    (void)::inotify_rm_watch(fd_, wd);
    Forget(wd);
  }
}

void Watcher::WakeOpen(int wd, uint32_t mask) {
  auto it = open_files_.find(wd);
  if (it == open_files_.end()) return;
  if ((mask & IN_IGNORED) == 0) {
    for (File* f : it->second) f->Wake();
    return;
  }
  // The watch ended by itself (its file system unmounted): each File looks
  // at its open file's size from now on.
  const std::vector<File*> files = std::move(it->second);
  open_files_.erase(it);
  for (File* f : files) {
    open_watch_.erase(f);
    f->OpenUnwatched();
  }
}

void Watcher::Remove(File* f) {
  UnwatchOpen(f);
  auto it = places_.find(f);
  if (it == places_.end()) return;
  for (const std::string& place : it->second) {
    auto at = files_.find(place);
    if (at == files_.end()) continue;
    std::erase(at->second, f);
    if (at->second.empty()) files_.erase(at);
  }
  places_.erase(it);
}

void Watcher::WakeAll() {
  for (auto& [f, places] : places_) f->Wake();
}

void Watcher::Forget(int wd) {
  auto it = watches_.find(wd);
  if (it == watches_.end()) return;
  const std::string dir = it->second;
  dirs_.erase(dir);
  watches_.erase(it);
  for (auto& [place, files] : files_) {
    if (file::DirName(place) != dir) continue;
    for (File* f : files) f->Unwatch();
  }
}

int Watcher::Dispatch() {
  if (fd_ < 0) return 0;
  int count = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, events_.data(), events_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return count;  // EAGAIN: nothing more waits
    size_t at = 0;
    while (at + sizeof(inotify_event) <= static_cast<size_t>(n)) {
      inotify_event ev{};
      std::memcpy(&ev, events_.data() + at, sizeof ev);
      const char* name = events_.data() + at + sizeof ev;
      at += sizeof ev + ev.len;
      ++count;
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        overflowed_ = ++stamp_;
        WakeAll();
        continue;
      }
      auto dir = watches_.find(ev.wd);
      if (dir == watches_.end()) {
        WakeOpen(ev.wd, ev.mask);
        continue;
      }
      if ((ev.mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
        // The directory went away; a later open watches it again.
        if ((ev.mask & IN_MOVE_SELF) != 0) (void)::inotify_rm_watch(fd_, ev.wd);
        Forget(ev.wd);
        continue;
      }
      if (ev.len == 0) continue;
      if ((ev.mask & kNameEvents) != 0) dirs_.at(dir->second).changed = ++stamp_;
      key_.assign(dir->second);
      if (key_.back() != '/') key_ += '/';
      key_.append(name, ::strnlen(name, ev.len));
      auto files = files_.find(key_);
      if (files == files_.end()) continue;
      for (File* f : files->second) f->Wake();
    }
  }
}

}  // namespace korvantile::tail
