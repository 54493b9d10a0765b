// CpuProfile samples where the whole process spends processor time for a
// span and gives the samples in the binary format of gperftools' CPU
// profiler, which pprof reads: a header of five words (0, 3, 0, the period
// in microseconds, 0), one record per distinct stack (its count, its depth,
// its return addresses), a trailer (0, 1, 0), then the text of
// /proc/self/maps so that addresses can be named.
//
// Sampling: ITIMER_PROF at 100 Hz delivers SIGPROF to a running thread,
// whose handler copies its stack (at most kMaxDepth frames) into a buffer
// of kMaxSamples slots allocated before the timer starts; samples beyond it
// are counted as dropped. The handler touches nothing but that buffer and
// atomics.
//
// Thread safety: one profile at a time in the process (the caller
// serialises); the profile installs and removes the process's SIGPROF
// handler and timer.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "internal/errors/error.h"

namespace korvantile::agent {

inline constexpr int kProfileHz = 100;

errors::Result<std::string> CpuProfile(std::chrono::nanoseconds span, std::stop_token stop);

}  // namespace korvantile::agent
