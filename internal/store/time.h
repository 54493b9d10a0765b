// The instant type of the state file: whole Unix seconds in UTC.
//
// Every time column holds whole seconds, 0 for none; a zero Time (the epoch)
// therefore reads as "never" where a column may be empty.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvantile::store {

using Time = std::chrono::sys_seconds;

inline int64_t UnixSeconds(Time t) { return t.time_since_epoch().count(); }
inline Time FromUnixSeconds(int64_t s) { return Time(std::chrono::seconds(s)); }

}  // namespace korvantile::store
