// Writers: who, besides the accounts trusted for a purpose, can change what
// a path holds: write the file itself, or replace it, or any directory on
// its way, by owning or writing to the directory above it.
//
// The walk goes from "/" down the path one entry at a time, taken as the
// kernel takes it: a link on the way is followed, and what it leads to is
// walked as well, so a link counts only where both the link and its target
// lie in directories the trusted alone may change. At each entry:
// - an owner who is not trusted can change it (a directory's owner can
//   also replace everything in it);
// - write permission for others, or for a group that is not trusted, lets
//   them change it too, except on a directory with the sticky bit (/tmp):
//   there nobody may remove or rename another user's entry, so only the
//   entries' own owners count.
// A missing entry ends the walk: what lies below is made by whoever makes
// it, and the caller's open decides. Group members are not looked up: a
// group is trusted by its id, as an account is.
//
// Plain functions on the file system; safe from any thread. Names come from
// the user database (getpwuid_r, getgrgid_r).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace korvantile::file {

// The accounts trusted to change what a path holds: user and group ids below
// `first_untrusted`, and this process's own user and group.
struct Trust {
  uint32_t first_untrusted = 1;
};
// Root alone.
inline constexpr Trust kRootOnly{1};
// Root and the system's service accounts: ids below 1000, where Debian's
// ordinary users begin (adduser's FIRST_UID). nobody and nogroup (65534)
// count as ordinary: any unprivileged process may run as them.
inline constexpr Trust kServiceAccounts{1000};

// An untrusted writer of a path.
struct Writer {
  std::string path;  // the entry at fault: the file, or a directory or link on its way
  std::string who;   // a user's name ("alice", else "uid 1002"), "group staff", "every local user"

  bool operator==(const Writer&) const = default;
};

// The first untrusted writer met walking path from "/" (see above); nullopt
// when the trusted alone can change it. path must be absolute; a relative
// one is taken from the working directory.
std::optional<Writer> FirstWriter(const std::string& path, Trust trust);

// FirstWriter for many files, walking each directory once: the files of one
// directory share the answer for it. Not safe for concurrent use.
class WriterCache {
 public:
  explicit WriterCache(Trust trust) : trust_(trust) {}
  std::optional<Writer> Of(const std::string& path);

 private:
  Trust trust_;
  std::unordered_map<std::string, std::optional<Writer>> dirs_;
};

}  // namespace korvantile::file
