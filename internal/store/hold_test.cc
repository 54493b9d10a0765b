// A holding view (the agent's main one) loses no write to a disk that
// takes none for a while: the file's size limit of the process stands in
// for a full disk. Each case runs with the view writing ahead too (its
// new rows run on a thread of their own), which must come out the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/store/sanction_value.h"
#include "internal/store/store.h"
#include "internal/store/test_support.h"

namespace korvantile::store {
namespace {

// The view under test: holding only, or writing ahead too.
class Hold : public ::testing::TestWithParam<bool> {
 protected:
  void Ahead(Store& store) {
    if (GetParam()) {
      ASSERT_TRUE(store.WriteAheadOn().has_value());
    }
  }
};

Sanction HeldBan(std::string_view value, std::string comment = "") {
  Sanction s = Ban(value, 100, 4000000000);
  s.report_comment = std::move(comment);
  return s;
}

// While it lives, no file of the process grows past what the state file
// and its log hold now.
class DiskFull {
 public:
  explicit DiskFull(const std::string& path) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = saved_;
    tight.rlim_cur = std::max(std::filesystem::file_size(path),
                              std::filesystem::file_size(path + "-wal"));
    setrlimit(RLIMIT_FSIZE, &tight);
  }
  ~DiskFull() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_;
};

// A comment too big for the page cache: a batch holding it writes to the
// log before its commit, so a full disk fails the write itself.
const std::string kSpills(16 << 20, 'x');
// One that stays in the page cache until the commit.
const std::string kStays(512 << 10, 'x');

// The same writes fail at the commit or at a write of the batch; either
// way every one of them goes in with a later batch, ids unchanged.
TEST_P(Hold, AFullDiskLosesNoWriteAndKeepsTheirOrderAndIds) {
  struct Case {
    std::string name;
    std::string comment;  // of the batch's new ban
  };
  const Case cases[] = {{"the commit fails", kStays}, {"a write of the batch fails", kSpills}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const std::string path = dir.File("agent.db");
    auto store = Store::Open(path);
    ASSERT_TRUE(store.has_value());
    store->HoldWrites(64 << 20);
    Ahead(*store);
    auto first = store->AddSanction(HeldBan("192.0.2.1"));
    ASSERT_TRUE(first.has_value());

    int64_t id = 0;
    {
      DiskFull full(path);
      ASSERT_TRUE(store->Begin().has_value());
      auto added = store->AddSanction(HeldBan("192.0.2.2", c.comment));
      ASSERT_TRUE(added.has_value()) << added.error().message();
      id = *added;
      // The lines of a new ban, made where the view makes them.
      EXPECT_TRUE(store
                      ->AddFreshEvidence(id,
                                         [] {
                                           return std::vector<EvidenceLine>{
                                               {.at = FromUnixSeconds(90),
                                                .raw = "Failed password for root"}};
                                         })
                      .has_value());
      EXPECT_TRUE(store->NoteHits(id, 2, FromUnixSeconds(95)).has_value());
      Health h;
      h.lines_read = 1;
      EXPECT_TRUE(store->SaveHealth(h, FromUnixSeconds(96)).has_value());
      h.lines_read = 2;
      EXPECT_TRUE(store->SaveHealth(h, FromUnixSeconds(97)).has_value());
      EXPECT_FALSE(store->Commit().has_value());
    }
    EXPECT_EQ(store->Carried().sanctions, 1);
    EXPECT_EQ(store->Carried().writes, 4);  // the two health rows are kept as one
    // Outside a batch a write waits behind what is kept.
    EXPECT_TRUE(store->EndSanction(*first, FromUnixSeconds(200), "root", "x").has_value());
    auto reader = Store::OpenReadOnly(path);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(*reader->LastSanctionID(), *first);
    EXPECT_EQ(reader->SanctionsForValue("192.0.2.1/32")->front().lifted_by, "");

    ASSERT_TRUE(store->Begin().has_value());
    auto third = store->AddSanction(HeldBan("192.0.2.3"));
    ASSERT_TRUE(third.has_value());
    EXPECT_GT(*third, id);
    ASSERT_TRUE(store->Commit().has_value());
    EXPECT_EQ(store->Carried().writes, 0);
    EXPECT_EQ(store->TakeLost().writes, 0);

    auto rows = reader->SanctionsForValue("192.0.2.2/32");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, id);
    EXPECT_EQ(rows->front().hits, 2);
    EXPECT_EQ(rows->front().report_comment.size(), c.comment.size());
    auto evidence = reader->EvidenceFor(id);
    ASSERT_TRUE(evidence.has_value());
    ASSERT_EQ(evidence->size(), 1u);
    EXPECT_EQ(reader->SanctionsForValue("192.0.2.1/32")->front().lifted_by, "root");
    EXPECT_EQ(reader->Health()->value().lines_read, 2);
    EXPECT_EQ(*reader->LastSanctionID(), *third);
  }
}

// The lines of one call, kept as one write when the commit fails, go in
// with the next batch whole and once: every line, in order, beside the
// lines a sanction stored before.
TEST_P(Hold, KeptEvidenceOfManyLinesGoesInWholeAndOnce) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  store->HoldWrites(64 << 20);
  Ahead(*store);
  auto older = store->AddSanction(HeldBan("192.0.2.1"));
  ASSERT_TRUE(older.has_value());
  auto lines = [](int from, int to) {
    std::vector<EvidenceLine> out;
    for (int i = from; i < to; ++i) {
      out.push_back({.at = FromUnixSeconds(90), .raw = "Failed password " + std::to_string(i)});
    }
    return out;
  };
  ASSERT_EQ(store->AddNewEvidence(*older, lines(0, 4)).stored, 4);
  int64_t added = 0;
  {
    DiskFull full(path);
    ASSERT_TRUE(store->Begin().has_value());
    auto id = store->AddSanction(HeldBan("192.0.2.2", kStays));
    ASSERT_TRUE(id.has_value());
    added = *id;
    EXPECT_EQ(store->AddNewEvidence(added, lines(0, 30)).stored, 20);
    EXPECT_EQ(store->AddNewEvidence(*older, lines(2, 9)).stored, 5);
    EXPECT_FALSE(store->Commit().has_value());
  }
  EXPECT_EQ(store->Carried().writes, 3);
  ASSERT_TRUE(store->Begin().has_value());
  // Read through the batch, the kept lines are there and not stored twice.
  EXPECT_EQ(store->AddNewEvidence(added, lines(0, 30)).stored, 0);
  ASSERT_TRUE(store->Commit().has_value());

  auto reader = Store::OpenReadOnly(path);
  ASSERT_TRUE(reader.has_value());
  const std::pair<int64_t, int> want[] = {{added, 20}, {*older, 9}};
  for (const auto& [id, count] : want) {
    auto stored = reader->EvidenceFor(id);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(static_cast<int>(stored->size()), count);
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ((*stored)[i].raw, "Failed password " + std::to_string(i));
    }
  }
}

// Past the bound, writes are no longer kept: a batch that then fails loses
// them and says how many, and keeps the rest; nothing kept refers to a
// lost write, and no evidence is left under a sanction that was lost.
TEST_P(Hold, PastTheBoundWritesOfAFailedBatchAreLostAndCounted) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  auto store = Store::Open(path);
  ASSERT_TRUE(store.has_value());
  store->HoldWrites(4096);
  Ahead(*store);
  int64_t lost_id = 0;
  {
    DiskFull full(path);
    ASSERT_TRUE(store->Begin().has_value());
    ASSERT_TRUE(store->AddSanction(HeldBan("192.0.2.1")).has_value());
    auto lost = store->AddSanction(HeldBan("192.0.2.2", kStays));
    ASSERT_TRUE(lost.has_value());
    lost_id = *lost;
    const EvidenceLine line{.at = FromUnixSeconds(90), .raw = "Failed password for root"};
    (void)store->AddNewEvidence(lost_id, {&line, 1});
    EXPECT_FALSE(store->Commit().has_value());
  }
  const Store::Kept lost = store->TakeLost();
  EXPECT_EQ(lost.sanctions, 1);
  EXPECT_EQ(lost.writes, 2);
  EXPECT_EQ(store->TakeLost().writes, 0);
  EXPECT_EQ(store->Carried().sanctions, 1);

  ASSERT_TRUE(store->Begin().has_value());
  const EvidenceLine later{.at = FromUnixSeconds(91), .raw = "Failed password for admin"};
  (void)store->AddNewEvidence(lost_id, {&later, 1});
  ASSERT_TRUE(store->Commit().has_value());
  auto reader = Store::OpenReadOnly(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->SanctionsForValue("192.0.2.1/32")->size(), 1u);
  EXPECT_TRUE(reader->SanctionsForValue("192.0.2.2/32")->empty());
  EXPECT_TRUE(reader->EvidenceFor(lost_id)->empty());
}

INSTANTIATE_TEST_SUITE_P(Views, Hold, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Ahead" : "AtOnce"; });

}  // namespace
}  // namespace korvantile::store
