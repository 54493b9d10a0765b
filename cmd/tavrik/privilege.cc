/*
 * Moves a root process over to the owner of the agent's state file, and passes files written as
 * root to another user. Both hand-overs settle the target ids first, one from the owner of the
 * state directory, the other from the user database. Each named or walked entry then goes through
 * OpenNoFollow, MayHandOver and Chown on a single descriptor, so the entry checked is the entry
 * changed. They act only while the effective user is root, so they have no effect once
 * BecomeServiceUser has dropped it.
 */
#include "cmd/tavrik/privilege.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace korvantile::tavrik {
namespace {

// Enough for every user-database entry this tool looks up.
constexpr size_t kPasswdBuffer = 16384;

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Falls back to the number when the database has no entry or the lookup fails: uid 998 without a
// name gives "998". The result only words error messages.
std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(kPasswdBuffer);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

// A bare "agent.db" has an empty parent path, which stat and open would refuse, so it becomes ".".
std::string Directory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Opens name (relative to dir_fd, or AT_FDCWD) without following a final
// link and without blocking on a FIFO; -1 on failure.
int OpenNoFollow(int dir_fd, const char* name) {
  return ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// Whether the open entry may be handed over: a directory, or a regular file
// with one name.
bool MayHandOver(int fd, struct stat* st) {
  if (::fstat(fd, st) != 0) return false;
  if (S_ISDIR(st->st_mode)) return true;
  return S_ISREG(st->st_mode) && st->st_nlink == 1;
}

// Retries only when a signal interrupted the call; any other failure ends the loop and leaves the
// owner as it was.
void Chown(int fd, uid_t uid, gid_t gid) {
  while (::fchown(fd, uid, gid) != 0 && errno == EINTR) {
  }
}

void HandOver(int dir_fd, const char* name, uid_t uid, gid_t gid) {
  Fd fd(OpenNoFollow(dir_fd, name));
  if (fd.get() < 0) return;
  struct stat st {};
  if (MayHandOver(fd.get(), &st)) Chown(fd.get(), uid, gid);
}

// Hands over every entry under the open directory, depth first.
void HandOverTree(int dir_fd, uid_t uid, gid_t gid) {
  // closedir closes the descriptor that fdopendir took over, so the listing gets a duplicate and
  // dir_fd stays open for the openat calls and for the caller.
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    Fd fd(OpenNoFollow(dir_fd, entry->d_name));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (!MayHandOver(fd.get(), &st)) continue;
    // Tested before Chown, so the directory itself keeps its owner too. A regular file named
    // "controller" is handed over like any other.
    if (S_ISDIR(st.st_mode) && name == "controller") continue;
    Chown(fd.get(), uid, gid);
    if (S_ISDIR(st.st_mode)) HandOverTree(fd.get(), uid, gid);
  }
  ::closedir(dir);
}

}  // namespace

errors::Status BecomeServiceUser(const std::string& state_path) {
  if (::geteuid() != 0) return {};
  struct stat st {};
  // The directory counts only when the file cannot be looked at, for example before it is first
  // created. A root-owned file in a user's directory therefore keeps the tool root.
  if (::stat(state_path.c_str(), &st) != 0 && ::stat(Directory(state_path).c_str(), &st) != 0)
    return {};
  if (st.st_uid == 0) return {};
  const uid_t uid = st.st_uid;
  const gid_t gid = st.st_gid;
  const std::string name = UserName(uid);
  const std::string whom = " to work on " + state_path;
  // Groups go first and the user last: once setresuid has given up root, the process may no longer
  // change its groups.
  if (::setgroups(1, &gid) != 0)
    return errors::Fail(errors::Error::FromErrno("becoming " + name + " (groups)" + whom, errno));
  if (::setresgid(gid, gid, gid) != 0)
    return errors::Fail(errors::Error::FromErrno("becoming " + name + " (group)" + whom, errno));
  if (::setresuid(uid, uid, uid) != 0)
    return errors::Fail(errors::Error::FromErrno("becoming " + name + whom, errno));
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  // Reads all six ids back, then tries to return to root. That setuid must fail; its success means
  // the drop can be undone and is reported as an error.
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
      ruid != uid || euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid ||
      ::setuid(0) == 0) {
    return errors::Fail("becoming " + name + whom + ": the identity did not change whole");
  }
  return {};
}

void GiveToService(const std::string& state_path, const std::vector<std::string>& further) {
  if (::geteuid() != 0) return;
  const std::string dir = Directory(state_path);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return;
  struct stat st {};
  if (::fstat(dir_fd.get(), &st) != 0 || st.st_uid == 0) return;
  const std::string base = std::filesystem::path(state_path).filename().string();
  // The -wal and -shm files need not exist: a name that cannot be opened is passed over.
  for (const std::string& name : {base, base + "-wal", base + "-shm"})
    HandOver(dir_fd.get(), name.c_str(), st.st_uid, st.st_gid);
  for (const std::string& path : further) HandOver(AT_FDCWD, path.c_str(), st.st_uid, st.st_gid);
}

void GiveToPackageUser(const std::string& dir, std::string_view user) {
  if (::geteuid() != 0) return;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(kPasswdBuffer);
  const std::string name(user);
  // getpwnam_r returns 0 with a null result for an unknown user, so both are tested.
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return;
  const uid_t uid = found->pw_uid;
  const gid_t gid = found->pw_gid;
  Fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.get() < 0) return;
  Chown(top.get(), uid, gid);
  HandOverTree(top.get(), uid, gid);
}

}  // namespace korvantile::tavrik
