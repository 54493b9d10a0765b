// What another process runs and holds open, told by device and inode: the
// name a /proc link shows depends on the mounts of the one who reads it,
// and the agent runs in a mount namespace of its own (the names differ
// under a chroot, where the suite also runs).
//
// Test-only; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace korvantile::testutil {

// How many of pid's descriptors are open on the file at path; 0 when
// either is gone.
int OpenedTimes(pid_t pid, const std::string& path);

// Whether pid runs the program file at path (false for a process on its
// way there, between fork and exec).
bool Runs(pid_t pid, const std::string& path);

}  // namespace korvantile::testutil
