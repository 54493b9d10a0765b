#include "internal/agent/memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvantile::agent {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(MemoryTest, CeilingAndBounds) {
  struct Case {
    const char* name;
    config::Size size;
    std::string meminfo;
    int64_t ceiling;
    const char* source;
    int64_t budget, groups, active;
  };
  const Case cases[] = {
      {"half the machine",
       {},
       "MemTotal:        2097152 kB\nMemFree: 1 kB\n",
       1024 * kMiB,
       "50% of machine memory",
       1048576,
       262144,
       447392},
      {"meminfo unreadable", {}, "", 192 * kMiB, "machine memory unknown", 196608, 100000, 83886},
      {"no MemTotal value",
       {},
       "MemFree: 5 kB\nMemTotal:\n",
       192 * kMiB,
       "machine memory unknown",
       196608,
       100000,
       83886},
      {"configured below the minimum",
       {8 * kMiB, 0},
       "",
       16 * kMiB,
       "configured, raised to the working minimum",
       16384,
       100000,
       6990},
      {"a quarter",
       {0, 25},
       "MemTotal: 524288 kB\n",
       128 * kMiB,
       "25% of machine memory",
       131072,
       100000,
       55924},
  };
  for (const Case& c : cases) {
    const Ceiling got = CeilingFrom(c.size, MachineMemoryFrom(c.meminfo));
    EXPECT_EQ(got.bytes, c.ceiling) << c.name;
    EXPECT_EQ(got.source, c.source) << c.name;
    EXPECT_EQ(got.bytes / kStartBytesPerLine, c.budget) << c.name;
    EXPECT_EQ(GroupBudget(got.bytes / kStartBytesPerLine), c.groups) << c.name;
    EXPECT_EQ(ActiveSanctionBound(got.bytes), c.active) << c.name;
  }
}

TEST(MemoryTest, ReestimatesBytesPerLine) {
  struct Case {
    int64_t remembered, active, heap;
    int64_t want_per_line;
  };
  const Case cases[] = {
      {60000, 0, 30'000'000, 500},  // 30e6 / 60000
      {60000, 0, 3'000'000, 128},
      {60000, 0, 1'000'000'000, 8192},
      {40000, 0, 1'000'000'000, 1024},  // too few lines: the estimate stays
      {100000, 0, 64 * kMiB, 671},
      {60000, 1000, 500'000, 1024},  // heap below the sanctions' share: no new estimate
  };
  for (const Case& c : cases) {
    BudgetEstimator est(192 * kMiB, log::Logger());
    est.Step({c.remembered, 1, c.active, c.heap});
    EXPECT_EQ(est.bytes_per_line(), c.want_per_line) << c.remembered << " " << c.heap;
  }
}

TEST(MemoryTest, BudgetMovesOnlyOnLargeChanges) {
  BudgetEstimator est(192 * kMiB, log::Logger());
  EXPECT_EQ(est.budget(), 196608);
  EXPECT_EQ(est.Step({100000, 1, 0, 64 * kMiB}), 300039);  // 671 bytes a line: more than a third above
  EXPECT_EQ(est.budget(), 300039);

  // Moves relative to a budget of 100000 lines (ceiling 100000 x 1024).
  struct Case {
    int64_t heap;  // with 60000 lines remembered
    bool moves;
  };
  const Case cases[] = {
      {60000 * 1280, false},  // 20% below
      {60000 * 788, false},   // 30% above
      {60000 * 1384, true},   // 26% below
      {60000 * 764, true},    // 34% above
  };
  for (const Case& c : cases) {
    BudgetEstimator e(100000 * 1024, log::Logger());
    EXPECT_EQ(e.Step({60000, 1, 0, c.heap}) != 0, c.moves) << c.heap;
  }
}

TEST(MemoryTest, PressureWarningOncePerEpisode) {
  auto memory = std::make_shared<log::MemoryHandler>();
  BudgetEstimator est(192 * kMiB, log::Logger(memory));
  est.Step({10, 0.5, 0});
  est.Step({10, 0.4, 0});
  est.Step({10, 1, 0});
  est.Step({10, 1, 0});
  auto records = memory->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "memory budget reached — holding less evidence than the rules ask for");
  EXPECT_EQ(records[0].attrs[0].value.text(), "50% of each rule's window");
  EXPECT_EQ(records[0].attrs[1].value.text(), "192.0MB");
  EXPECT_EQ(records[1].message, "memory pressure over — remembering everything the rules ask for");
}

TEST(MemoryTest, MeasurementsOfThisProcess) {
  EXPECT_GT(Resident(), 0);
  EXPECT_GT(LiveHeap(), 0);
  EXPECT_GE(MeasureHeapAndTasks().tasks, 1);
}

// The live heap follows what containers of many small nodes hold, as the
// evaluator's groups and the decider's sanctions are, and what one large
// block holds, through every form of new and delete, in the sanitizer
// builds too.
TEST(MemoryTest, LiveHeapFollowsAllocations) {
  constexpr int kNodes = 100000;
  struct Case {
    const char* name;
    std::function<std::function<void()>()> make;  // allocates; gives what frees it
    int64_t at_least;
  };
  const Case cases[] = {
      {"map nodes",
       [] {
         auto m = std::make_shared<std::unordered_map<int64_t, std::string>>();
         for (int i = 0; i < kNodes; ++i) m->emplace(i, std::string(40, 'x'));
         return [m]() mutable { m.reset(); };
       },
       int64_t{kNodes} * 56},
      {"one array",
       [] {
         auto* a = new char[8 * kMiB];
         return [a] { delete[] a; };
       },
       8 * kMiB},
      {"aligned",
       [] {
         struct alignas(64) Line {
           char bytes[64];
         };
         auto* l = new Line[kNodes];
         return [l] { delete[] l; };
       },
       int64_t{kNodes} * 64},
  };
  for (const Case& c : cases) {
    const int64_t before = LiveHeap();
    std::function<void()> release = c.make();
    const int64_t held = LiveHeap() - before;
    EXPECT_GE(held, c.at_least) << c.name;
    EXPECT_LT(held, 3 * c.at_least) << c.name;
    release();
    release = nullptr;
    EXPECT_LT(LiveHeap() - before, c.at_least / 10) << c.name;
  }
}

// Blocks made on many threads and freed on others, read while the threads
// still run (within kHeapFoldBytes for each other thread) and after they
// ended (exact: a thread's own count is added when it ends). Other threads
// of the test binary, if any run, widen the bound the same way.
TEST(MemoryTest, LiveHeapAcrossThreads) {
  enum class FreedBy { kSelf, kNeighbour, kReader };
  struct Case {
    const char* name;
    int threads;
    FreedBy freed_by;  // who frees every other block before the reading
    bool ended;        // whether the threads ended before the reading
  };
  const Case cases[] = {
      {"one thread frees its own, ended", 1, FreedBy::kSelf, true},
      {"eight threads free their own, ended", 8, FreedBy::kSelf, true},
      {"eight threads free a neighbour's, ended", 8, FreedBy::kNeighbour, true},
      {"eight threads free a neighbour's, running", 8, FreedBy::kNeighbour, false},
      {"thirty-two threads keep all, ended", 32, FreedBy::kReader, true},
      {"thirty-two threads keep all, running", 32, FreedBy::kReader, false},
  };
  constexpr int kBlocks = 2000;
  for (const Case& c : cases) {
    const auto n = static_cast<size_t>(c.threads);
    std::vector<std::vector<char*>> blocks(n, std::vector<char*>(kBlocks));
    std::vector<std::vector<int64_t>> sizes(n, std::vector<int64_t>(kBlocks));
    std::vector<std::thread> workers;
    workers.reserve(n);
    std::barrier made(c.threads);
    std::latch freed(c.threads);
    std::latch read(1);
    const auto others = [] { return MeasureHeapAndTasks().tasks - 1; };

    const int64_t before = LiveHeap();
    for (size_t i = 0; i < n; ++i) {
      workers.emplace_back([&, i] {
        for (size_t j = 0; j < kBlocks; ++j) {
          blocks[i][j] = new char[16 + (j * 131) % 3000];
          sizes[i][j] = static_cast<int64_t>(::malloc_usable_size(blocks[i][j]));
        }
        made.arrive_and_wait();
        const size_t from = c.freed_by == FreedBy::kNeighbour ? (i + 1) % n : i;
        if (c.freed_by != FreedBy::kReader) {
          for (size_t j = 0; j < kBlocks; j += 2) delete[] blocks[from][j];
        }
        freed.count_down();
        if (!c.ended) read.wait();
      });
    }
    freed.wait();
    if (c.ended) {
      for (std::thread& w : workers) w.join();
    }
    // Every other block was freed, unless the reader frees them all.
    const size_t first = c.freed_by == FreedBy::kReader ? 0 : 1;
    const size_t step = c.freed_by == FreedBy::kReader ? 1 : 2;
    int64_t held = 0;
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = first; j < kBlocks; j += step) held += sizes[i][j];
    }
    const int64_t bound = kHeapFoldBytes * others();
    EXPECT_LE(std::abs(LiveHeap() - before - held), bound) << c.name;

    for (size_t i = 0; i < n; ++i) {
      for (size_t j = first; j < kBlocks; j += step) delete[] blocks[i][j];
    }
    read.count_down();
    if (!c.ended) {
      for (std::thread& w : workers) w.join();
    }
    EXPECT_LE(std::abs(LiveHeap() - before), kHeapFoldBytes * others()) << c.name;
  }
}

}  // namespace
}  // namespace korvantile::agent
