/*
 * Runs one program to its end through Child: start it, wait under a deadline made from the Spec's
 * timeout, then take what was collected.
 */
#include "internal/proc/run.h"

#include <fmt/format.h>

#include <chrono>

namespace korvantile::proc {

errors::Result<Output> Run(const Spec& spec, std::stop_token stop) {
  auto child = Child::Start(spec);
  if (!child) return errors::Fail(std::move(child.error()));
  Deadline deadline = kNoDeadline;
  // A zero or negative timeout keeps kNoDeadline; a positive one counts from the moment Start has
  // returned.
  if (spec.timeout > std::chrono::nanoseconds(0)) {
    deadline = std::chrono::steady_clock::now() + spec.timeout;
  }
  auto exit = child->Wait(stop, deadline);
  if (!exit) {
    // A timeout or stop leaves the program running, so it is killed before the fault goes back.
    child->Kill();
    if (exit.error().Is(errors::Code::kTimeout)) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(spec.timeout).count();
      return errors::Fail(
          errors::Error(fmt::format("{}: did not end within {}ms — killed", spec.program, ms),
                        errors::Code::kTimeout));
    }
    return errors::Fail(std::move(exit.error()));
  }
  Output out;
  out.exit = *exit;
  out.out = child->TakeOutput();
  out.err = child->TakeErrors();
  out.truncated = child->Truncated();
  return out;
}

}  // namespace korvantile::proc
