// When the reporting service's day ends: 00:00:00 UTC of the day after a
// moment's UTC date. Used by the allowance for its day and by the client
// when an answer names no reset time of its own.
//
// Pure; safe from any thread.
#pragma once

#include <chrono>

namespace korvantile::report {

using Time = std::chrono::sys_seconds;

// NextReset(23:59:59) is the next 00:00:00; NextReset(00:00:00) is a full
// day later.
Time NextReset(Time t);

}  // namespace korvantile::report
