// Metrics are the agent's running counters: lines and bytes read, lines that
// counted for some rule, bans, absorbed and withheld decisions, and failed
// steps.
//
// A plain value, written on the main loop's task only.
#pragma once

#include <cstdint>

namespace korvantile::agent {

struct Metrics {
  int64_t lines_read = 0;
  int64_t bytes_read = 0;
  int64_t hits = 0;
  int64_t bans = 0;
  int64_t absorbed = 0;
  int64_t withheld = 0;
  int64_t errors = 0;
};

}  // namespace korvantile::agent
