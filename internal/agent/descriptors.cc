/*
 * Raises the process's soft open-file limit and turns a limit into the number of log files to
 * follow, with UINT64_MAX meaning no bound.
 */
#include "internal/agent/descriptors.h"

#include <sys/resource.h>

#include <algorithm>

namespace korvantile::agent {

uint64_t RaiseDescriptorLimit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return UINT64_MAX;  // unknown: no bound
  if (files.rlim_cur < files.rlim_max) {
    struct rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(files.rlim_cur);
}

size_t FollowedFileBound(uint64_t limit) {
  if (limit <= kReservedDescriptors) return 0;
  // For example, 1024 gives (1024 - 256) / 2 = 384 files.
  return static_cast<size_t>(std::min<uint64_t>((limit - kReservedDescriptors) / 2, SIZE_MAX));
}

}  // namespace korvantile::agent
