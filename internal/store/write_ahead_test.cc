// A view writing ahead (the agent's main one in a flood) reads and stores
// what a view writing at once does, and loses nothing it would not.
#include "internal/store/write_ahead.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "internal/store/test_support.h"
#include "internal/store/value_filter.h"

namespace korvantile::store {
namespace {

std::string Address(int i) {
  return "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

Store AheadView(const std::string& path) {
  auto store = Store::Open(path);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  store->HoldWrites(64 << 20);
  EXPECT_TRUE(store->WriteAheadOn().has_value());
  return std::move(*store);
}

std::vector<EvidenceLine> Lines(int i) {
  std::vector<EvidenceLine> lines;
  for (int n = 0; n < 3; ++n) {
    lines.push_back(
        {.at = FromUnixSeconds(100 + n),
         .raw = "Failed password for root from " + Address(i) + " port " + std::to_string(1024 + n),
         .fields = {{"user", "root"}}});
  }
  return lines;
}

// Between writes run ahead, every read of the batch sees them: the ban just
// added is active, its lines are there, its value counts, and a value never
// banned counts nothing; the batch commits them all.
TEST(WriteAhead, TheBatchReadsItsOwnWritesRunAhead) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  Store store = AheadView(path);
  constexpr int kBans = 300;
  std::vector<int64_t> ids;
  ASSERT_TRUE(store.Begin().has_value());
  for (int i = 0; i < kBans; ++i) {
    auto id = store.AddSanction(Ban(Address(i), 100, 4000000000));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    ids.push_back(*id);
    const std::vector<EvidenceLine> lines = Lines(i);
    ASSERT_EQ(store.AddNewEvidence(*id, lines).stored, 3);
    if (i % 37 != 0) continue;
    SCOPED_TRACE(Address(i));
    auto active = store.ActiveSanctionFor(Address(i) + "/32", FromUnixSeconds(200));
    ASSERT_TRUE(active.has_value() && active->has_value());
    EXPECT_EQ((*active)->id, *id);
    auto evidence = store.EvidenceFor(*id);
    ASSERT_TRUE(evidence.has_value());
    EXPECT_EQ(evidence->size(), 3u);
    EXPECT_EQ(store.SanctionCountSince(Address(i) + "/32", FromUnixSeconds(0)).value_or(-1), 1);
    EXPECT_EQ(store.SanctionCountSince("203.0.113.9/32", FromUnixSeconds(0)).value_or(-1), 0);
    // Its lines again: read back, none is new.
    EXPECT_EQ(store.AddNewEvidence(*id, lines).stored, 0);
  }
  EXPECT_EQ(store.Writes(), 2 * kBans);
  ASSERT_TRUE(store.Commit().has_value());
  EXPECT_EQ(store.TakeLost().writes, 0);

  auto reader = Store::OpenReadOnly(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(*reader->LastSanctionID(), ids.back());
  for (int i = 0; i < kBans; i += 29) {
    auto rows = reader->SanctionsForValue(Address(i) + "/32");
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().id, ids[i]);
    auto evidence = reader->EvidenceFor(ids[i]);
    ASSERT_TRUE(evidence.has_value());
    ASSERT_EQ(evidence->size(), 3u);
    EXPECT_EQ((*evidence)[2].raw, Lines(i)[2].raw);
  }
}

// A row the file refuses for good (its id taken by another view's row) is
// counted lost, and its lines with it: none of them lands under the other
// row; the writes around it go in.
// Another view of the file adds a row: it takes the id this view gives next.
void TakeNextId(const std::string& path, std::string_view value) {
  auto other = Store::OpenReadWriteNoMigrate(path);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->AddSanction(Ban(value, 100, 4000000000)).has_value());
}

TEST(WriteAhead, ARowRefusedForGoodIsLostWithItsLines) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  Store store = AheadView(path);
  ASSERT_TRUE(store.Begin().has_value());
  auto first = store.AddSanction(Ban("192.0.2.1", 100, 4000000000));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(store.Commit().has_value());
  TakeNextId(path, "192.0.2.99");
  ASSERT_TRUE(store.Begin().has_value());
  // Each ban's lines given whole, or made where the view makes them.
  auto taken = store.AddSanction(Ban("192.0.2.2", 100, 4000000000));
  ASSERT_TRUE(taken.has_value());
  const std::vector<EvidenceLine> lines = Lines(2);
  EXPECT_EQ(store.AddNewEvidence(*taken, lines).stored, 3);
  auto after = store.AddSanction(Ban("192.0.2.3", 100, 4000000000));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(store.AddNewEvidence(*after, Lines(3)).stored, 3);
  ASSERT_TRUE(store.Commit().has_value());
  TakeNextId(path, "192.0.2.98");
  ASSERT_TRUE(store.Begin().has_value());
  auto made_taken = store.AddSanction(Ban("192.0.2.4", 100, 4000000000));
  ASSERT_TRUE(made_taken.has_value());
  EXPECT_TRUE(store.AddFreshEvidence(*made_taken, [] { return Lines(4); }).has_value());
  auto made = store.AddSanction(Ban("192.0.2.5", 100, 4000000000));
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(store.AddFreshEvidence(*made, [] { return Lines(5); }).has_value());
  // Made with nothing to write, a call writes nothing.
  auto bare = store.AddSanction(Ban("192.0.2.6", 100, 4000000000));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(
      store.AddFreshEvidence(*bare, [] { return std::vector<EvidenceLine>(); }).has_value());
  ASSERT_TRUE(store.Commit().has_value());
  const Store::Kept lost = store.TakeLost();
  EXPECT_EQ(lost.sanctions, 2);
  EXPECT_EQ(lost.writes, 4);

  auto reader = Store::OpenReadOnly(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(reader->SanctionsForValue("192.0.2.2/32")->empty());
  EXPECT_TRUE(reader->EvidenceFor(*taken)->empty());
  EXPECT_EQ(reader->SanctionsForValue("192.0.2.3/32")->size(), 1u);
  EXPECT_EQ(reader->EvidenceFor(*after)->size(), 3u);
  // The other view's rows took the two ids; their evidence is only theirs.
  EXPECT_TRUE(reader->EvidenceFor(*made_taken)->empty());
  EXPECT_TRUE(reader->SanctionsForValue("192.0.2.4/32")->empty());
  auto made_lines = reader->EvidenceFor(*made);
  ASSERT_TRUE(made_lines.has_value());
  ASSERT_EQ(made_lines->size(), 3u);
  EXPECT_EQ((*made_lines)[0].raw, Lines(5)[0].raw);
  EXPECT_EQ((*made_lines)[0].fields.at("user"), "root");
  EXPECT_EQ(reader->SanctionsForValue("192.0.2.6/32")->size(), 1u);
  EXPECT_TRUE(reader->EvidenceFor(*bare)->empty());
}

// The filter of sanctioned values answers from the file the view opened,
// and from the file the path names once the view resumes on another one.
TEST(WriteAhead, CountsFollowTheFileAcrossAReplacement) {
  TestDir dir;
  const std::string path = dir.File("agent.db");
  const std::string other_path = dir.File("other.db");
  {
    auto other = Store::Open(other_path);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->AddSanction(Ban("192.0.2.50", 100, 200)).has_value());
  }
  Store store = AheadView(path);
  EXPECT_EQ(store.SanctionCountSince("192.0.2.50/32", FromUnixSeconds(0)).value_or(-1), 0);
  ASSERT_TRUE(store.Drain(std::chrono::milliseconds(1000)).has_value());
  std::filesystem::rename(other_path, path);
  store.Resume();
  EXPECT_EQ(store.SanctionCountSince("192.0.2.50/32", FromUnixSeconds(0)).value_or(-1), 1);
  // Made again at a commit, the filter still knows the value.
  ASSERT_TRUE(store.Begin().has_value());
  ASSERT_TRUE(store.AddSanction(Ban("192.0.2.51", 100, 200)).has_value());
  ASSERT_TRUE(store.Commit().has_value());
  EXPECT_EQ(store.SanctionCountSince("192.0.2.50/32", FromUnixSeconds(0)).value_or(-1), 1);
  EXPECT_EQ(store.SanctionCountSince("192.0.2.51/32", FromUnixSeconds(0)).value_or(-1), 1);
}

// Never a value added answered "no", within its first size or grown far
// past it; few values never added answered "maybe".
TEST(ValueFilter, AnswersNoOnlyForValuesNeverAdded) {
  struct Case {
    std::string name;
    size_t capacity;
    size_t levels;  // after kValues values
  };
  constexpr int kValues = 50'000;
  const Case cases[] = {{"within its size", kValues, 1}, {"grown", kValues / 10, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueFilter filter(c.capacity);
    for (int i = 0; i < kValues; ++i) filter.Add(Address(i) + "/32");
    EXPECT_EQ(filter.Levels(), c.levels);
    int maybe = 0;
    for (int i = 0; i < kValues; ++i) {
      ASSERT_TRUE(filter.MayHold(Address(i) + "/32")) << i;
      maybe +=
          filter.MayHold("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".7/32")
              ? 1
              : 0;
    }
    EXPECT_LT(maybe, static_cast<int>(c.levels) * kValues / 80);
  }
}

}  // namespace
}  // namespace korvantile::store
