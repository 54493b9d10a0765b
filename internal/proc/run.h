// Run starts a program from a Spec, writes its input, collects its outputs
// and waits for it to end: the way to call a program that answers and exits.
//
// A program that exits with a non-zero status is no error of Run: the
// status comes back in Output (Output::exit.Check() turns it into one).
// Faults: the start's ("start <program>: ..."), kTimeout when the Spec's
// timeout passes and kCanceled when stop is requested; in both the program
// is killed and reaped first.
//
// Safe to call from many threads at once.
#pragma once

#include <stop_token>
#include <string>

#include "internal/errors/error.h"
#include "internal/proc/child.h"
#include "internal/proc/spec.h"

namespace korvantile::proc {

struct Output {
  Exit exit;
  std::string out;         // standard output (and standard error when merged)
  std::string err;         // standard error, unless merged
  bool truncated = false;  // an output limit dropped bytes
};

errors::Result<Output> Run(const Spec& spec, std::stop_token stop = {});

}  // namespace korvantile::proc
