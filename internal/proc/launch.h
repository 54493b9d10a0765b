// Launch starts a program in a clean state, the one way this system starts
// programs (Child here, and the journal reader's runner):
// - every signal at its default action and none blocked, whatever this
//   process set or ignored;
// - no descriptor of this process but the three it is given as standard
//   input, output and error: all others are closed before exec, whatever
//   their close-on-exec flag;
// - optionally the program an open descriptor names rather than a path
//   (the process's own binary, opened once, runs again as it was even when
//   an upgrade has replaced the file since);
// - the death signal set, so the program gets it when the thread that
//   launched it ends (a killed agent leaves no program behind);
// - optionally the leader of a process group of its own, so that a stop
//   can reach the programs it starts in turn.
//
// Exec failures are reported back to the caller, not as an exit status.
// Safe to call from any thread: the calling thread's signals are blocked
// only while the program is being created.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::proc {

struct LaunchSpec {
  std::string path;               // the program's path, already looked up
  // When not -1, the program is this open file (path then only names it):
  // it must be close-on-exec, and is closed in the program.
  int exec_fd = -1;
  std::vector<std::string> argv;  // from argv[0]
  // The whole environment; null: this process's.
  const std::vector<std::string>* env = nullptr;
  // Become the program's descriptors 0, 1 and 2.
  std::array<int, 3> stdio = {0, 1, 2};
  int death_signal = SIGKILL;
  bool own_group = false;
};

// The program's pid. Fault: "<what>: <reason>" with the errno of the step
// that failed (kNotFound for a program that does not exist).
errors::Result<pid_t> Launch(const LaunchSpec& spec, std::string_view what);

}  // namespace korvantile::proc
