// Child is one program started from a Spec, running beside this process.
//
// Its standard input receives the Spec's input and then closes; its standard
// output can be read as it arrives (Read) or collected whole (Run, run.h);
// its standard error is collected within the Spec's output limit (or merged
// into standard output). Every wait ends at its deadline or as soon as the
// given stop_token is asked to stop, and a child that is still running when
// the Child goes away is killed and reaped, so no program outlives its owner
// and no zombie stays behind.
//
// Writing input to a program that exited without reading it fails quietly
// (the rest of the input is dropped) and never raises SIGPIPE in this
// process. The program starts as Launch (launch.h) makes it: every signal at
// its default action and none blocked, no other descriptor of this process,
// and killed (SIGKILL) when the thread that started it ends.
//
// Threads: one Child serves one task at a time, on the thread that started
// it; a stop may be requested from any thread. Movable, not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "internal/errors/error.h"
#include "internal/proc/spec.h"

namespace korvantile::proc {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// How a program ended: its exit code, or the signal that ended it.
struct Exit {
  int code = -1;   // -1 when a signal ended it
  int signal = 0;  // 0 when it exited

  bool Ok() const { return code == 0; }
  // Success for exit code 0; otherwise "exit status N" or "killed by
  // signal N".
  errors::Status Check() const;
};

class Child {
 public:
  // Starts the program. Fault: "start <program>: <reason>" (kNotFound for a
  // program that does not exist).
  static errors::Result<Child> Start(const Spec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps the program when it is still running.
  ~Child();

  // Reads up to buf.size() bytes of standard output, waiting until some
  // arrive; 0 when the output has ended. While it waits it writes pending
  // input and collects standard error. Faults: kTimeout when the deadline
  // passes, kCanceled when stop is requested (the program keeps running).
  errors::Result<std::size_t> Read(std::span<char> buf, std::stop_token stop = {},
                                   Deadline deadline = kNoDeadline);

  // Waits for the program to end, reading its outputs meanwhile (standard
  // output is then collected as by Run, within the limit). Faults as Read.
  errors::Result<Exit> Wait(std::stop_token stop = {}, Deadline deadline = kNoDeadline);

  // Collected output not yet taken by Read, and collected standard error.
  std::string TakeOutput();
  std::string TakeErrors();
  // Whether an output limit made the collection drop bytes.
  bool Truncated() const;

  // Kills the program (SIGKILL) and reaps it; nothing when it has ended.
  void Kill();
  int Pid() const;

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace korvantile::proc
