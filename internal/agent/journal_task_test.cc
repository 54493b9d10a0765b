/*
 * Drives ReadJournal on the test's own thread with scripted runs in place of journalctl.
 * ScriptedJournal supplies the run function, the sleep function and a fake clock, and records the
 * cursor each run started after and the wait that followed it. Its sleep returns false at a chosen
 * count, which is how the endless loop ends without a stop token. The last test uses a stop source
 * instead, and also calls the real SleepFor.
 */
#include "internal/agent/journal_task.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/agent/agent_fixture.h"
#include "internal/clock/fake_clock.h"

namespace korvantile::agent {
namespace {

using testing::kSec;

// A journal that fails every run at once, except where a run is given a
// length (the fake clock moves by it) or entries to hand over first; the
// waits are recorded and the task is stopped after the given number.
class ScriptedJournal {
 public:
  struct Run {
    int64_t lasts = 0;
    std::vector<std::string> cursors;  // entries handed over, by cursor
  };

  ScriptedJournal(std::vector<Run> runs, size_t stop_after_waits)
      : runs_(std::move(runs)), stop_after_(stop_after_waits) {}

  // The functions capture this and the source points at clock_, so the ScriptedJournal must
  // outlive the source it returns.
  JournalSource Source() {
    JournalSource s;
    s.clock = &clock_;
    s.run = [this](std::stop_token, const std::string& unit, const std::string& cursor,
                   const journal::EntryFn& fn) -> errors::Status {
      EXPECT_EQ(unit, "ssh.service");
      started_after_.push_back(cursor);
      // started_after_ already counts this run, hence the - 1. Runs past the end of the script
      // last no time and hand over nothing.
      const Run run =
          started_after_.size() <= runs_.size() ? runs_[started_after_.size() - 1] : Run{};
      for (const std::string& c : run.cursors) fn(journal::Entry{.cursor = c});
      // ReadJournal reads the clock before and after the run, so this step alone is the length the
      // backoff sees.
      clock_.Advance(run.lasts);
      return errors::Fail("journalctl exited: exit status 1");
    };
    s.sleep = [this](std::stop_token, int64_t nanos) {
      waits_.push_back(nanos / kSec);
      clock_.Advance(nanos);
      // With stop_after_ at 4 the fourth wait returns false, so there are four runs and four
      // waits.
      return waits_.size() < stop_after_;
    };
    return s;
  }

  std::vector<int64_t> waits_;
  std::vector<std::string> started_after_;

 private:
  std::vector<Run> runs_;
  size_t stop_after_;
  clock::FakeClock clock_{0};
};

TEST(JournalTaskTest, RestartWaitsGrowAndStartOverAfterASteadyRun) {
  struct Case {
    const char* name;
    std::vector<ScriptedJournal::Run> runs;
    std::vector<int64_t> waits;
  };
  // In the second case five failures bring the next wait to 32 s, but the sixth run lasts exactly
  // kSteadyRun, which is enough to return to 1 s. At 59 s the third wait stays 4 s.
  const Case cases[] = {
      {"failing from the start", {}, {1, 2, 4, 8, 16, 32, 32, 32}},
      {"a steady run after five failures",
       {{}, {}, {}, {}, {}, {.lasts = 60 * kSec}, {}},
       {1, 2, 4, 8, 16, 1, 2, 4}},
      {"a run just short of steady", {{}, {}, {.lasts = 59 * kSec}}, {1, 2, 4, 8, 16, 32, 32, 32}},
      {"entries alone are no steady run",
       {{}, {}, {.cursors = {"c1"}}},
       {1, 2, 4, 8, 16, 32, 32, 32}},
  };
  for (const Case& c : cases) {
    ScriptedJournal journal(c.runs, c.waits.size());
    queue::Queue<journal::Entry> entries(kJournalQueueSize);
    auto logs = std::make_shared<log::MemoryHandler>();
    ReadJournal(std::stop_token{}, "ssh.service", "", entries, journal.Source(), log::Logger(logs));
    EXPECT_EQ(journal.waits_, c.waits) << c.name;
    // Each restart is logged before its sleep, so even the last wait, which ends the loop, has a
    // record. The check also guards the index below.
    ASSERT_EQ(logs->Records().size(), c.waits.size()) << c.name;
    const log::Record first = logs->Records()[0];
    EXPECT_EQ(first.level, log::kError);
    EXPECT_EQ(first.message, "journald reader stopped, restarting");
    ASSERT_EQ(first.attrs.size(), 3u);
    EXPECT_EQ(first.attrs[0].value.text(), "ssh.service");
    EXPECT_EQ(first.attrs[1].value.text(), "journalctl exited: exit status 1");
    EXPECT_EQ(first.attrs[2].key, "backoff");
    EXPECT_EQ(first.attrs[2].value.text(), "1s");
  }
}

TEST(JournalTaskTest, RestartContinuesAfterTheLastEntryQueued) {
  ScriptedJournal journal({{.cursors = {"c1", "c2"}}, {}, {.cursors = {"c3"}}}, 4);
  queue::Queue<journal::Entry> entries(kJournalQueueSize);
  ReadJournal(std::stop_token{}, "ssh.service", "c0", entries, journal.Source(),
              log::Logger(std::make_shared<log::MemoryHandler>()));
  // The second run hands over nothing, so the third starts after c2 again.
  EXPECT_EQ(journal.started_after_, (std::vector<std::string>{"c0", "c2", "c2", "c3"}));
  EXPECT_EQ(entries.size(), 3u);
}

TEST(JournalTaskTest, StopEndsTheWaitAndTheFullQueue) {
  // A reader held up by a full queue, then stopped, gives up the entry and
  // does not restart.
  std::stop_source stop;
  // Room for one entry: c1 fills the queue and nothing takes it out.
  queue::Queue<journal::Entry> entries(1);
  int runs = 0;
  JournalSource s;
  s.run = [&](std::stop_token, const std::string&, const std::string&,
              const journal::EntryFn& fn) -> errors::Status {
    ++runs;
    fn(journal::Entry{.cursor = "c1"});
    // Must come before c2 is handed over: the queue is full and this is the only thread, so
    // nothing else could end that Push.
    stop.request_stop();
    fn(journal::Entry{.cursor = "c2"});
    return errors::Fail("stopped", errors::Code::kCanceled);
  };
  auto logs = std::make_shared<log::MemoryHandler>();
  ReadJournal(stop.get_token(), "u", "", entries, s, log::Logger(logs));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(entries.size(), 1u);
  // The stop is checked before the log call, so this failed run leaves no record.
  EXPECT_TRUE(logs->Records().empty());
  // The real wait ends as soon as stop is asked for.
  EXPECT_FALSE(JournalSource::SleepFor(stop.get_token(), 3600 * kSec));
  // A default stop_token can never be asked to stop, so this wait runs its 1000 ns and returns
  // true.
  EXPECT_TRUE(JournalSource::SleepFor(std::stop_token{}, 1000));
}

}  // namespace
}  // namespace korvantile::agent
