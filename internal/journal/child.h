// Child is one running program whose standard output the parent reads
// through a pipe: the narrow program runner the journal reader uses.
//
// Contract:
// - Start runs the program at path (already looked up) as name, with the
//   given arguments and the fixed environment of the system programs
//   (proc::MinimalEnvironment), standard input from /dev/null, standard
//   error inherited, and no other descriptor of the parent, with every
//   signal at its default action and none blocked (proc::Launch). The
//   child leads a process group of its own and gets SIGTERM when the thread
//   that started it ends, so it never outlives the agent; Stop ends the
//   whole group (a shell script's own children too).
// - Read gives what the child wrote, 0 at the end of its output.
// - Wait reaps the child once; the destructor stops and reaps a child that
//   is still there.
//
// Stop may be called from any thread (a stop callback) while another thread
// reads or waits; everything else belongs to one thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace korvantile::journal {

class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  errors::Status Start(const std::string& path, const std::string& name,
                       const std::vector<std::string>& args);
  errors::Result<size_t> Read(std::span<char> buf);
  // Sends SIGTERM to the child's process group.
  void Stop();
  // Waits for the child to end; an error names a non-zero exit status or the
  // signal that ended it.
  errors::Status Wait();

 private:
  std::atomic<pid_t> pid_{-1};
  int out_ = -1;
  bool reaped_ = true;
};

}  // namespace korvantile::journal
