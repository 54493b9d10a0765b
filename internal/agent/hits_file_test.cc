#include "internal/agent/hits_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/clock/fake_clock.h"
#include "internal/eval/test_support.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::agent {
namespace {

using eval::testing::kBase;
using eval::testing::kSec;

class HitsFileTest : public ::testing::Test {
 protected:
  std::unique_ptr<eval::Evaluator> Make() {
    eval::Options o;
    o.clock = &clock_;
    auto e = eval::Evaluator::New({eval::testing::MakeRule("ssh", {"100/1h"}, {"fail"})}, o);
    EXPECT_TRUE(e);
    return std::move(*e);
  }
  eval::FieldsFn Fields() {
    return [this](std::string_view p, std::string_view raw) {
      return lines_.engine().FieldsOf(p, raw);
    };
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const log::Record& r : logs_->Records()) out.push_back(r.message);
    return out;
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_{kBase};
  eval::testing::Lines lines_;
  std::shared_ptr<log::MemoryHandler> logs_ = std::make_shared<log::MemoryHandler>();
  log::Logger log_{logs_};
};

TEST_F(HitsFileTest, SavedHitsComeBackAtTheNextStart) {
  auto a = Make();
  for (int i = 0; i < 3; ++i) a->Process(lines_.At(i, "fail", "203.0.113.7"));
  const std::string path = HitsPathFor(dir_.File("agent.db"));
  EXPECT_EQ(path, dir_.File("hits.snapshot"));
  ASSERT_TRUE(SaveHits(path, *a, log_));
  EXPECT_EQ(testutil::TempDir::ModeOf(path), 0600);
  EXPECT_EQ(dir_.Entries(), 1) << "a temporary was left behind";

  auto b = Make();
  RestoreHits(path, *b, kBase + 10 * kSec, Fields(), 1 << 20, {}, log_);
  EXPECT_EQ(b->Events(), 3);
  EXPECT_EQ(Messages(), std::vector<std::string>{"hits remembered from the last run"});
}

TEST_F(HitsFileTest, WhatCannotBeReadStartsEmpty) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"missing", nullptr, {}},
      {"corrupt",
       "not a snapshot",
       {"the remembered hits could not be read — starting with empty windows"}},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    if (c.content != nullptr) dir.Write("hits.snapshot", c.content);
    auto e = Make();
    logs_ = std::make_shared<log::MemoryHandler>();
    RestoreHits(dir.File("hits.snapshot"), *e, kBase, Fields(), 1 << 20, {}, log::Logger(logs_));
    EXPECT_EQ(e->Events(), 0) << c.name;
    EXPECT_EQ(Messages(), c.logged) << c.name;
  }
}

TEST_F(HitsFileTest, AFailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  auto a = Make();
  a->Process(lines_.At(0, "fail", "203.0.113.7"));
  // A directory with an entry in it cannot be replaced by a file.
  dir_.Write("hits.snapshot/keep", "old");
  const std::string path = dir_.File("hits.snapshot");
  EXPECT_FALSE(SaveHits(path, *a, log_));
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("hits.snapshot/keep")), "old");
  EXPECT_EQ(dir_.Entries(), 1) << "a temporary was left behind";
  EXPECT_EQ(Messages(), std::vector<std::string>{"saving the hits failed"});
}

// A save in steps: a slice of the tables per pass, the file written on the
// saver's thread while the passes go on, the evaluator swapped under a copy
// still being taken, and a write that fails logged at the pass that sees
// its end.
TEST_F(HitsFileTest, ASaveInStepsWritesTheHitsOffTheLoop) {
  auto a = Make();
  for (int i = 0; i < 1000; ++i) {
    a->Process(lines_.At(1, "fail", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)));
  }
  const std::string path = dir_.File("hits.snapshot");
  HitsSaver saver(path, log_);
  saver.Start(*a);
  ASSERT_TRUE(saver.Busy());
  for (int pass = 0; saver.Busy(); ++pass) {
    saver.Step(*a);
    // Lines keep coming while the copy is taken and written, and offenders
    // whose lines the copy holds are forgotten: the counts of those lines
    // change on this thread while the writer reads their text.
    a->Process(lines_.At(2, "fail", "198.51.100." + std::to_string(pass % 200)));
    a->Forget("10.1.0." + std::to_string(pass % 250), kBase + 3 * kSec);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto b = Make();
  RestoreHits(path, *b, kBase + 10 * kSec, Fields(), 1 << 24, {}, log_);
  EXPECT_GE(b->Events(), 1000);
  EXPECT_EQ(dir_.Entries(), 1) << "a temporary was left behind";

  // A copy dropped with its evaluator leaves the file as it was.
  saver.Start(*a);
  saver.Drop();
  EXPECT_FALSE(saver.Busy());

  // A file that cannot be replaced: the pass after the write says so.
  std::filesystem::remove(path);
  dir_.Write("hits.snapshot/keep", "old");
  saver.Start(*a);
  while (saver.Busy()) saver.Step(*a);
  saver.Finish();
  EXPECT_EQ(testutil::TempDir::Read(dir_.File("hits.snapshot/keep")), "old");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"hits remembered from the last run",
                                                   "saving the hits failed"}));
}

// An evaluator that changed nothing since the last save written is not
// written again; a line, a stop's change or a save that failed makes the
// next save write.
TEST_F(HitsFileTest, ASaveWithNothingNewSinceTheLastWrittenWritesNothing) {
  auto a = Make();
  a->Process(lines_.At(1, "fail", "192.0.2.1"));
  const std::string path = dir_.File("hits.snapshot");
  HitsSaver saver(path, log_);
  const auto save = [&] {
    saver.Start(*a);
    const bool began = saver.Busy();
    while (saver.Busy()) saver.Step(*a);
    return began;
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    bool writes;
  };
  const Case cases[] = {
      {"the first save", [] {}, true},
      {"nothing since", [] {}, false},
      {"the wall clock moved on", [&] { clock_.Advance(5 * 60 * kSec); }, false},
      {"a line", [&] { a->Process(lines_.At(2, "fail", "192.0.2.2")); }, true},
      {"an offender forgotten", [&] { a->Forget("192.0.2.1", kBase + 3 * kSec); }, true},
      {"nothing since", [] {}, false},
      {"the evaluator swapped", [&] { saver.Drop(); }, true},
      {"a write that failed",
       [&] {
         a->Process(lines_.At(3, "fail", "192.0.2.3"));
         std::filesystem::remove(path);
         dir_.Write("hits.snapshot/keep", "old");
         save();
         std::filesystem::remove_all(path);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    std::filesystem::remove(path);
    EXPECT_EQ(save(), c.writes);
    EXPECT_EQ(std::filesystem::exists(path), c.writes);
  }
  saver.Finish();
  auto b = Make();
  RestoreHits(path, *b, kBase + 10 * kSec, Fields(), 1 << 20, {}, log_);
  EXPECT_EQ(b->Events(), 2);
}

}  // namespace
}  // namespace korvantile::agent
