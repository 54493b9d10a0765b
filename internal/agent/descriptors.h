// The agent's open-file limit and the share of it the followed log files
// may hold. Every followed file holds a descriptor, and so do the state file
// (with its -wal and -shm, in every view), the nftables helper, the journal
// readers' pipes, the inotify instance, the log file and the connections to
// the controller, the report provider and the hooks: the agent raises its
// soft limit to the hard one at start, and follows no more files than
// leave kReservedDescriptors to the rest, so that a directory filled with
// files never takes the descriptors enforcement needs.
//
// Plain functions; RaiseDescriptorLimit changes the process's limit and is
// called once at start, before other threads open files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvantile::agent {

// Descriptors kept for everything but the followed files. An agent with
// every side part running holds a few dozen (about twenty idle with one
// file); the rest is room for dozens of journal units, connections and
// nft under load.
inline constexpr uint64_t kReservedDescriptors = 256;

// Raises the soft RLIMIT_NOFILE to the hard one; the soft limit in force
// after (unchanged where the raise is refused, as under the unit's system
// call filter, whose LimitNOFILE sets both).
uint64_t RaiseDescriptorLimit();

// How many log files may be followed under an open-file limit: what the
// reserve leaves, halved, since each file rotated away is read out through
// a second descriptor for a few seconds, and logrotate rotates them all at
// once.
size_t FollowedFileBound(uint64_t limit);

}  // namespace korvantile::agent
