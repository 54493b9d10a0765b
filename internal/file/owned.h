// Owned files: the checks that make a file the system writes in place (a
// log it appends to, a lock file, a database) the file that was meant, and
// never one that another user of the machine put in its place.
//
// A path in a directory others may write to (/tmp, a shared log
// directory) can name a symbolic link to any file, or a file another user
// made. So a file written in place is opened without following a final
// link (O_NOFOLLOW), and the opened file is checked: a regular file, owned
// by this process's user or by the owner of its directory, or lying in a
// directory none but its owner may write to (whoever put it there could
// replace it anyway). The directory must also be one that root and the
// service accounts alone can change, down every directory and link on its
// way (writers.h): another user's directory on the way could lead the open
// anywhere. Modes are changed on the open descriptor, never through the
// path. Files replaced whole (WriteFileAtomic) need none of
// this: they are written under a fresh name and renamed over the path.
//
// Failures name the path and say why it was refused ("open /tmp/x.log: a
// symbolic link — not followed: name the file itself"), with
// Code::kPermission; a missing file is the system's ENOENT. Plain
// functions on the file system: safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "internal/errors/error.h"

namespace korvantile::file {

// Whether the directory of path, and every directory and link on its way,
// is one that root and the service accounts alone can change; else
// Code::kPermission: "open <path>: <dir> can be written by <who> — nothing
// is written where another user can redirect it".
errors::Status CheckDirectoryOf(const std::string& path);

// CheckDirectoryOf, then open(2) of path with flags, O_NOFOLLOW, O_CLOEXEC and O_NONBLOCK added (a
// FIFO never blocks the open; a regular file ignores the flag), created
// with mode when flags hold O_CREAT; then the checks above on what was
// opened. The descriptor, which the caller closes.
errors::Result<int> OpenOwned(const std::string& path, int flags, mode_t mode = 0);

// The checks above on a file another library opens by its name (SQLite's
// database and its -wal and -shm): the entry at path, a final link not
// followed, must be a regular file owned as said; a missing path passes.
errors::Status CheckOwnedPath(const std::string& path);

// The stricter check of what the agent keeps beside its state file (its
// directory, the state file and its side files, the lock, the snapshots,
// the received bundle): the entry at path, a final link not followed, must
// belong to root or to this process's user, whoever owns its directory;
// anything else is refused with Code::kPermission: "<path>: owned by uid
// <n>, neither root nor this user (uid <m>) — not trusted". A missing path
// passes.
errors::Status CheckTrusted(const std::string& path);
// CheckTrusted of a directory and of everything below it (links not
// followed): a directory another user can write to may hold their files.
// The first entry refused is named; one the walk cannot read fails it.
errors::Status CheckTrustedTree(const std::string& dir);

// Takes the permission bits in `bits` off the file at path, checked as
// above, through a descriptor opened for its path alone (O_PATH): closing
// it keeps the POSIX locks this process holds on the file, so it serves a
// database SQLite has open. The mode it had when it changed; nullopt when
// the file is missing or holds none of the bits.
errors::Result<std::optional<mode_t>> ClearModeBits(const std::string& path, mode_t bits);

}  // namespace korvantile::file
