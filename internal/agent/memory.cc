/*
 * Turns the machine's memory or a configured size into a ceiling in bytes, then divides it into
 * limits on lines, groups and sanctions. Text from /proc goes through ReadProc and Field to
 * ParseUint, and a failed read or parse ends as 0 rather than an error; CeilingFrom replaces such
 * a 0 with a fixed fallback. BudgetEstimator carries its cost estimate, budget and warning flag
 * from one Step to the next.
 */
#include "internal/agent/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "internal/agent/text_forms.h"
#include "internal/file/file.h"
#include "internal/text/number.h"

namespace korvantile::agent {
namespace {

// /proc files are small; this bound only guards against surprises.
constexpr size_t kProcReadLimit = 1 << 20;

std::string ReadProc(const char* path) {
  auto got = file::ReadFile(path, kProcReadLimit);
  return got ? *got : std::string();
}

// The n-th (0-based) blank-separated field of a line.
std::string Field(std::string_view line, int n) {
  std::istringstream in{std::string(line)};
  std::string f;
  for (int i = 0; i <= n; ++i) {
    if (!(in >> f)) return "";
  }
  return f;
}

}  // namespace

int64_t MachineMemoryFrom(const std::string& meminfo) {
  size_t at = 0;
  while (at < meminfo.size()) {
    size_t end = meminfo.find('\n', at);
    if (end == std::string::npos) end = meminfo.size();
    std::string_view line(meminfo.data() + at, end - at);
    if (line.starts_with("MemTotal:")) {
      auto kib = text::ParseUint(Field(line, 1));
      // 2^52 KiB times 1024 is 2^62 bytes, which still fits int64_t; a larger figure counts as
      // unreadable, so the multiplication cannot overflow.
      if (!kib || *kib > (uint64_t{1} << 52)) return 0;
      return static_cast<int64_t>(*kib * 1024);
    }
    at = end + 1;
  }
  return 0;
}

int64_t MachineMemory() { return MachineMemoryFrom(ReadProc("/proc/meminfo")); }

Ceiling CeilingFrom(const config::Size& configured, int64_t machine) {
  config::Size size = configured;
  if (size.IsZero()) size.percent = 50;
  Ceiling c;
  c.bytes = size.Resolve(machine);
  if (c.bytes <= 0) {
    c = {kUnknownMachineCeiling, "machine memory unknown"};
  } else if (size.bytes == 0) {
    c.source = size.String() + " of machine memory";
  } else {
    c.source = "configured";
  }
  // Applied last so that it covers a configured size and a small share alike: 8 MiB configured
  // becomes 16 MiB.
  if (c.bytes < kWorkingMinimum) {
    c.bytes = kWorkingMinimum;
    c.source += ", raised to the working minimum";
  }
  return c;
}

int64_t GroupBudget(int64_t budget) { return std::max(budget / 4, kMinGroupsPerRule); }

int64_t ActiveSanctionBound(int64_t ceiling) { return ceiling / 4 / kBytesPerActiveSanction; }

int64_t Resident() {
  auto pages = text::ParseUint(Field(ReadProc("/proc/self/statm"), 1));
  if (!pages) return 0;
  return static_cast<int64_t>(*pages) * ::sysconf(_SC_PAGESIZE);
}

HeapAndTasks MeasureHeapAndTasks() {
  HeapAndTasks out{LiveHeap(), 0};
  // The threads from /proc/self/stat (num_threads, the 18th field after the
  // command's closing parenthesis): /proc/self/status sums every memory
  // counter over every processor to say the same, a read dearer than the
  // rest of the health step.
  const std::string stat = ReadProc("/proc/self/stat");
  // The command name may itself hold blanks and parentheses, so only the last one reliably ends
  // it.
  const size_t at = stat.rfind(')');
  if (at != std::string::npos) {
    auto n = text::ParseUint(Field(std::string_view(stat).substr(at + 1), 17));
    if (n) out.tasks = static_cast<int64_t>(*n);
  }
  return out;
}

// mallopt takes an int, and the 64 MiB cap keeps the cast in range; a 192 MiB ceiling gives a 3
// MiB threshold.
void SetSoftLimit(int64_t ceiling) {
  // glibc has no soft heap limit; trimming returns freed memory early, which
  // is what keeps the resident set close to what is live.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<int64_t>(ceiling / 64, 64 << 20)));
}

BudgetEstimator::BudgetEstimator(int64_t ceiling, log::Logger logger)
    : ceiling_(ceiling),
      logger_(std::move(logger)),
      budget_(ceiling / kStartBytesPerLine) {}

int64_t BudgetEstimator::Step(const EvidenceState& state) {
  if (state.remembered > kReestimateAbove) {
    // The sanctions' share comes off first so that it isn't charged to the lines. The rest can be
    // negative, and then the old estimate stays: 500000 bytes with 1000 sanctions leaves -100000.
    const int64_t heap = state.live_heap - state.active_sanctions * kBytesPerActiveSanction;
    const int64_t per_line = heap / state.remembered;
    if (per_line > 0) bytes_per_line_ = std::clamp(per_line, kMinBytesPerLine, kMaxBytesPerLine);
  }
  int64_t applied = 0;
  const int64_t next = ceiling_ / bytes_per_line_;
  // Cross-multiplied to compare the ratios in integers. With 192 MiB at 671 bytes a line, next is
  // 300039 against 196608, and 900117 > 786432 moves the budget.
  if (next * 4 < budget_ * 3 || next * 3 > budget_ * 4) {
    budget_ = next;
    if (next > 0) applied = next;
  }
  // Later steps under pressure stay silent until retention is back at 1, which logs the end and
  // rearms the warning.
  if (state.retention < 1 && !warned_) {
    warned_ = true;
    char share[32];
    std::snprintf(share, sizeof share, "%.0f%% of each rule's window", state.retention * 100);
    logger_.Warn("memory budget reached — holding less evidence than the rules ask for",
                 {{"remembering", share},
                  {"budget", HumanBytes(static_cast<uint64_t>(budget_ * bytes_per_line_))},
                  {"remedy",
                   "shorten the rules' windows, narrow what they match, raise limits.memory, or "
                   "give the machine more memory"}});
  } else if (state.retention >= 1 && warned_) {
    warned_ = false;
    logger_.Info("memory pressure over — remembering everything the rules ask for");
  }
  return applied;
}

}  // namespace korvantile::agent
