// The agent's memory ceiling and the bounds derived from it: the evidence
// budget (lines the evaluator may remember in all), groups per rule and
// active sanctions the decider keeps, plus the three measurements of the
// process's memory that the health record shows.
//
// The ceiling is fixed once at start, from limits.memory or a share of the
// machine's memory (50% when nothing is configured; 192 MiB when the machine
// memory is unknown; never below the 16 MiB working minimum).
// BudgetEstimator re-estimates, every housekeeping pass, what one remembered
// line really costs and moves the evidence budget when the estimate moves it
// by more than a third up or a quarter down.
//
// Thread safety: the functions may be called from any thread (LiveHeap reads
// one atomic total); BudgetEstimator belongs to the main loop.
#pragma once

#include <cstdint>
#include <string>

#include "config/values.h"
#include "internal/log/log.h"

namespace korvantile::agent {

// The ceiling used when the machine's memory cannot be read.
inline constexpr int64_t kUnknownMachineCeiling = 192ll << 20;
// No ceiling is set below this: the agent needs it to work at all.
inline constexpr int64_t kWorkingMinimum = 16ll << 20;
// The first estimate of what one remembered line costs.
inline constexpr int64_t kStartBytesPerLine = 1024;
// What one active sanction in the decider's memory is taken to cost.
inline constexpr int64_t kBytesPerActiveSanction = 600;
// Rules may always hold at least this many offender groups.
inline constexpr int64_t kMinGroupsPerRule = 100000;
// Below this many remembered lines the heap says too little to re-estimate.
inline constexpr int64_t kReestimateAbove = 50000;
// Bounds of the bytes-per-line estimate.
inline constexpr int64_t kMinBytesPerLine = 128;
inline constexpr int64_t kMaxBytesPerLine = 8192;

// The machine's total memory from the MemTotal line of the given meminfo
// text (kibibytes), or 0 when it cannot be read.
int64_t MachineMemoryFrom(const std::string& meminfo);
// The same from /proc/meminfo.
int64_t MachineMemory();

struct Ceiling {
  int64_t bytes = 0;
  std::string source;  // where it came from, logged at start
};
Ceiling CeilingFrom(const config::Size& size, int64_t machine);

// Groups each rule may hold for an evidence budget.
int64_t GroupBudget(int64_t budget);
// Active sanctions the decider keeps for a ceiling: a quarter of it at 600 bytes each.
int64_t ActiveSanctionBound(int64_t ceiling);

// The process's resident set (/proc/self/statm), 0 when unreadable.
int64_t Resident();
// How far one thread's own count of what it allocated and freed may stray
// before it is added to the shared total (heap_count.cc). Small beside the
// 16 MiB working minimum even for a hundred threads, large enough that a
// thread adds to the shared total once per hundreds of small allocations.
inline constexpr int64_t kHeapFoldBytes = 32 << 10;
// Bytes in the program's live C++ allocations (operator new), which hold the
// evaluator's and decider's state: a running total kept by the replaced
// operator new and delete (heap_count.cc), so a reading costs the same
// however large the heap. C libraries' own malloc is not in it.
//
// The bound: a reading is off from the bytes held by at most kHeapFoldBytes
// for every other thread running at the time (each may hold that much not
// yet added), never by what a thread did before it ended, and not at all by
// the reading thread's own allocations. With no other thread running, it
// is exact. It never reads below 0.
int64_t LiveHeap();
struct HeapAndTasks {
  int64_t heap = 0;
  int64_t tasks = 0;  // threads of the process
};
HeapAndTasks MeasureHeapAndTasks();
// Asks the allocator to keep the process under the ceiling where it can
// (a soft limit: it trims harder; nothing fails when crossed).
void SetSoftLimit(int64_t ceiling);

// What the re-estimation reads of the evaluator and decider.
struct EvidenceState {
  int64_t remembered = 0;        // lines the evaluator remembers
  double retention = 1;          // share of each rule's window still kept
  int64_t active_sanctions = 0;  // active sanctions the decider remembers
  int64_t live_heap = 0;         // LiveHeap, measured once by the pass
};

class BudgetEstimator {
 public:
  BudgetEstimator(int64_t ceiling, log::Logger logger);

  int64_t ceiling() const { return ceiling_; }
  int64_t budget() const { return budget_; }
  int64_t bytes_per_line() const { return bytes_per_line_; }

  // One housekeeping step: returns the new evidence budget to give the
  // evaluator (SetMaxEventsTotal) when it changed and is above 0, else 0.
  int64_t Step(const EvidenceState& state);

 private:
  int64_t ceiling_;
  log::Logger logger_;
  int64_t bytes_per_line_ = kStartBytesPerLine;
  int64_t budget_;
  bool warned_ = false;
};

}  // namespace korvantile::agent
