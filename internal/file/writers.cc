/*
 * Finds who else could change what a path leads to, by checking ownership and write bits of each
 * entry the kernel would pass. FirstWriter keeps a queue of components still to walk and a
 * link-free position; a link's target is put at the front of the queue, and the first entry
 * EntryWriter objects to ends the walk. WriterCache keeps the answers per directory and looks at
 * the file's own entry afresh. A nullopt covers a walk that ended early as well as one that found
 * nobody.
 */
#include "internal/file/writers.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <string_view>
#include <vector>

#include "internal/file/path.h"

namespace korvantile::file {
namespace {

// More links than this on one path is a loop (the kernel's own bound).
constexpr int kMaxLinks = 40;

bool TrustedUser(uid_t uid, Trust trust) {
  return uid < trust.first_untrusted || uid == ::geteuid();
}
bool TrustedGroup(gid_t gid, Trust trust) {
  return gid < trust.first_untrusted || gid == ::getegid();
}

std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  // An id without an entry, a failed lookup or a record too large for the buffer all fall back to
  // the number.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return std::string("group ") + found->gr_name;
  }
  return "gid " + std::to_string(gid);
}

// Who other than the trusted can change the entry st describes, at path.
std::optional<Writer> EntryWriter(const std::string& path, const struct stat& st, Trust trust) {
  if (!TrustedUser(st.st_uid, trust)) return Writer{path, UserName(st.st_uid)};
  if (S_ISLNK(st.st_mode)) return std::nullopt;  // a link's own bits mean nothing
  // A sticky directory's write bits let others add entries, never touch
  // another's: its entries answer for themselves.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return std::nullopt;
  if ((st.st_mode & S_IWOTH) != 0) return Writer{path, "every local user"};
  if ((st.st_mode & S_IWGRP) != 0 && !TrustedGroup(st.st_gid, trust)) {
    return Writer{path, GroupName(st.st_gid)};
  }
  return std::nullopt;
}

// The components of path, empty ones and "." left out.
void PushComponents(std::string_view path, std::deque<std::string>* into, bool front) {
  // Gathering the parts first keeps their order when they go in front: "a/b" before a waiting "c"
  // gives a, b, c.
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (front) {
    into->insert(into->begin(), parts.begin(), parts.end());
  } else {
    into->insert(into->end(), parts.begin(), parts.end());
  }
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string AbsoluteOf(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::array<char, 4096> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return "/" + path;
  return JoinPath(cwd.data(), path);
}

}  // namespace

std::optional<Writer> FirstWriter(const std::string& path, Trust trust) {
  struct stat st {};
  if (::lstat("/", &st) != 0) return std::nullopt;
  // The root never appears as a component, so it is checked on its own.
  if (auto w = EntryWriter("/", st, trust)) return w;
  std::deque<std::string> left;
  PushComponents(AbsoluteOf(path), &left, false);
  std::string cur = "/";  // resolved: no link in it
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name == "..") {
      // With no link in cur, cutting its last name gives the true parent, and ".." at "/" stays
      // there.
      cur = DirName(cur);
      continue;
    }
    const std::string next = Child(cur, name);
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;  // missing: nothing more to say
    if (auto w = EntryWriter(next, st, trust)) return w;
    if (S_ISLNK(st.st_mode)) {
      std::array<char, 4096> target{};
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
      if (n < 0 || ++links > kMaxLinks) return std::nullopt;  // the open fails on it
      const std::string_view to(target.data(), static_cast<size_t>(n));
      // A relative target starts from the link's directory, which cur still is: "/a/l" to "../b"
      // goes back to "/" and on to "/b".
      if (to.starts_with('/')) cur = "/";
      PushComponents(to, &left, true);
      continue;
    }
    if (!left.empty() && !S_ISDIR(st.st_mode)) return std::nullopt;  // the open fails on it
    cur = next;
  }
  return std::nullopt;
}

std::optional<Writer> WriterCache::Of(const std::string& path) {
  const std::string dir = DirName(AbsoluteOf(path));
  // A nullopt is a valid cached answer, so fresh, not the value, tells whether the directory was
  // walked.
  auto [at, fresh] = dirs_.try_emplace(dir);
  if (fresh) at->second = FirstWriter(dir, trust_);
  if (at->second) return at->second;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // The target may lie in other directories, so a link gets the full walk, which is not cached.
  if (S_ISLNK(st.st_mode)) return FirstWriter(path, trust_);
  return EntryWriter(path, st, trust_);
}

}  // namespace korvantile::file
