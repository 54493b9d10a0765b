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

// What changes a followed file in a watched directory: writes and
// truncation, a file made or moved to the name, the name moved away or
// removed, and a change of owner or mode; and the directory itself moved
// away (its removal ends the watch by itself).
constexpr uint32_t kDirEvents = IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_ATTRIB | IN_MOVE_SELF | IN_ONLYDIR;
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

Watcher::Watcher(bool local_complete) : local_complete_(local_complete) {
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
  const int wd = ::inotify_add_watch(fd_, dir.c_str(), kDirEvents);
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) {
      failure_ = "inotify watch of " + dir + ": " + std::strerror(errno);
    }
    return false;
  }
  // Two spellings of one directory share its watch; the first is kept.
  if (watches_.contains(wd)) return true;
  dirs_.emplace(dir,
                Dir{wd, st.st_dev, st.st_ino, ++stamp_, local_complete_ && OnLocalFileSystem(dir)});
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

void Watcher::Remove(File* f) {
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
      if (dir == watches_.end()) continue;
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
