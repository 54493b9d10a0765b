/*
 * Checks the path rule, the exact bytes and mode written, the round trip of awkward values, and
 * what reading and writing leave behind when they fail. The file tests share a fixture with a
 * temporary directory and mostly write through WriteMachine or Put, then look at the result
 * through ReadMachine or as raw text. Writes use a fixed moment, so heard_at is known in advance
 * and whole files can be compared byte for byte.
 */
#include "config/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testutil/temp_dir.h"
#include "internal/yaml/reader.h"

namespace korvantile::config {
namespace {

// 2026-08-14T18:00:00Z.
constexpr int64_t kHeardUnix = 1786730400;
constexpr int64_t kNanos = 1000 * 1000 * 1000;

// Each test gets its own fixture object, and path_ names a file that does not exist until the test
// creates it.
class MachineFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    path_ = dir_ + "/machine.yaml";
    // The umask belongs to the whole process, so it is pinned here and put back in TearDown. The
    // value 022 shares no bit with 0640, so the mode checks do not depend on the umask of the
    // shell that started the tests.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  static std::string Slurp(const std::string& path) { return testutil::TempDir::Read(path); }
  static void Put(const std::string& path, const std::string& text) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the test reads it.
    std::ofstream(path, std::ios::binary) << text;
  }
  static timefmt::Time At(int64_t unix_seconds) {
    return timefmt::Time{.unix_nanos = unix_seconds * kNanos};
  }

  testutil::TempDir tmp_;
  std::string dir_;
  std::string path_;
  mode_t old_umask_ = 0;
};

TEST(MachineFilePathTest, LiesBesideTheStateFile) {
  struct Case {
    std::string state;
    std::string machine;
  };
  // The cases cover a doubled slash and a "." step that normalising removes, a bare name with no
  // directory, a leading "./" that is dropped, and the root, whose slash must not be doubled.
  const Case cases[] = {
      {"/var/lib/korvantile/agent.db", "/var/lib/korvantile/machine.yaml"},
      {"/var//lib/./korvantile/agent.db", "/var/lib/korvantile/machine.yaml"},
      {"agent.db", "machine.yaml"},
      {"./state/agent.db", "state/machine.yaml"},
      {"/agent.db", "/machine.yaml"},
  };
  for (const Case& c : cases) EXPECT_EQ(MachineFile(c.state), c.machine) << c.state;
}

TEST_F(MachineFileTest, WritesOnlyTheKeysThatApplyAfterTheComment) {
  ASSERT_TRUE(WriteMachine(path_, Machine{.state = "on"}, At(kHeardUnix)));
  // The whole text is compared, which pins the key order as well as the quoting. The two flags
  // appear although they are false; level, reporting, sync_every and fleet_batch are at their
  // defaults and must be absent.
  EXPECT_EQ(Slurp(path_),
            "# Written by the agent: what the controller decided for this machine at\n"
            "# its last sync. Read at start, so a restart with the controller away\n"
            "# begins the way it left things. Not yours to edit — the controller's\n"
            "# declaration of this machine is where these are set.\n"
            // "on" and the time would read as a boolean and a timestamp in
            // YAML 1.1 readers, so they are quoted.
            "state: \"on\"\n"
            "offer_fleet: false\n"
            "enforce_fleet: false\n"
            "heard_at: \"2026-08-14T18:00:00Z\"\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(MachineFileTest, WritesTheMomentInUTCWholeSeconds) {
  struct Case {
    timefmt::Time moment;
    std::string heard_at;
  };
  // Offset and zone must not shift the result, since only unix_nanos is used. The last case lies
  // one nanosecond before the epoch; plain truncation would give 1970-01-01T00:00:00Z instead.
  const Case cases[] = {
      // 20:00:00.75 at +02:00 is 18:00:00 UTC.
      {{.unix_nanos = kHeardUnix * kNanos + 750000000, .offset_seconds = 7200, .zone = "CEST"},
       "2026-08-14T18:00:00Z"},
      {{.unix_nanos = kHeardUnix * kNanos, .offset_seconds = -25200, .zone = "MST"},
       "2026-08-14T18:00:00Z"},
      {{.unix_nanos = -1, .offset_seconds = 0, .zone = ""}, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteMachine(path_, Machine{}, c.moment));
    Machine back;
    ASSERT_TRUE(ReadMachine(path_, &back));
    EXPECT_EQ(back.heard_at, c.heard_at);
  }
}

TEST_F(MachineFileTest, RoundTripsHostileValuesWithoutAddingKeys) {
  // Each text would change its meaning if written bare: "on\nlevel: instant" would start a second
  // key, "#c" would become a comment, "true" and "null" would lose their string type, and leading
  // blanks would be dropped. The batch of -3 shows that only 0 is left out.
  const Machine cases[] = {
      {.state = "", .offer_fleet = true},
      {.state = "detect-only",
       .level = "strict",
       .offer_fleet = true,
       .enforce_fleet = true,
       .reporting = "on",
       .sync_every = "5m0s",
       .fleet_batch = 500},
      {.state = "on\nlevel: instant",
       .level = "strict: x",
       .reporting = "\"quoted\" # not a comment",
       .sync_every = "- item",
       .fleet_batch = -3},
      {.state = "true", .level = "'single'", .reporting = "{a: 1}", .sync_every = "null"},
      {.state = "  lead", .level = "tab\there", .reporting = "#c", .sync_every = "a: b\n#x: y"},
  };
  for (const Machine& m : cases) {
    ASSERT_TRUE(WriteMachine(path_, m, At(kHeardUnix)));
    Machine back;
    ASSERT_TRUE(ReadMachine(path_, &back)) << Slurp(path_);
    Machine want = m;
    want.heard_at = "2026-08-14T18:00:00Z";
    EXPECT_EQ(back, want) << Slurp(path_);

    // ReadMachine passes over unknown keys, so an extra key could slip past the comparison above.
    // The raw document is parsed to list every top-level key in order.
    auto root = yaml::ParseFirst(Slurp(path_));
    ASSERT_TRUE(root.has_value() && root->has_value());
    std::vector<std::string> keys;
    for (const yaml::Entry& e : (*root)->entries) keys.push_back(e.key.value);
    // Follows the order and conditions of EncodeMachine. The first case, with an empty state,
    // expects state, offer_fleet, enforce_fleet and heard_at.
    std::vector<std::string> want_keys = {"state"};
    if (!m.level.empty()) want_keys.push_back("level");
    want_keys.insert(want_keys.end(), {"offer_fleet", "enforce_fleet"});
    if (!m.reporting.empty()) want_keys.push_back("reporting");
    if (!m.sync_every.empty()) want_keys.push_back("sync_every");
    if (m.fleet_batch != 0) want_keys.push_back("fleet_batch");
    want_keys.push_back("heard_at");
    EXPECT_EQ(keys, want_keys) << Slurp(path_);
  }
}

TEST_F(MachineFileTest, ReadsWhatItCanAndPassesOverUnknownKeys) {
  struct Case {
    std::string text;
    Machine want;
    bool fault;
  };
  // A fault does not imply an empty record: with two bad values, state and offer_fleet stay at
  // their defaults while level and enforce_fleet are kept.
  const Case cases[] = {
      {"", {}, false},
      {"# only a comment\n", {}, false},
      {"---\n", {}, false},
      {"state: on\nlevel: strict\nfuture_key: [1, 2]\nfleet_batch: 20\n",
       {.state = "on", .level = "strict", .fleet_batch = 20},
       false},
      {"state: on\n---\nstate: test\n", {.state = "on"}, false},
      // A value of the wrong kind: the other fields still decode.
      {"state: [on]\nlevel: strict\noffer_fleet: maybe\nenforce_fleet: true\n",
       {.level = "strict", .enforce_fleet = true},
       true},
      {"just a scalar\n", {}, true},
      // A syntax error: nothing decodes.
      {"state: on\nlevel: [strict\n", {}, true},
  };
  for (const Case& c : cases) {
    Put(path_, c.text);
    Machine got;
    errors::Status st = ReadMachine(path_, &got);
    EXPECT_EQ(st.has_value(), !c.fault) << c.text;
    if (!st) {
      // rfind with position 0 matches only at the start. Syntax faults and decoding faults take
      // different routes through ReadMachine, and both must begin with the path and a line.
      EXPECT_EQ(st.error().message().rfind(path_ + ": line ", 0), 0u) << st.error().message();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST_F(MachineFileTest, MissingFileIsTheEmptyRecordAndUnreadableIsAFault) {
  // The stale value shows that the record is cleared even when there is no file to read.
  Machine got{.state = "stale"};
  ASSERT_TRUE(ReadMachine(path_, &got));
  EXPECT_EQ(got, Machine{});

  // A directory in the file's place makes the read fail with something other than ENOENT, and does
  // so for root too, whom permission bits would not stop.
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  got.state = "stale";
  errors::Status st = ReadMachine(path_, &got);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(path_), std::string::npos) << st.error().message();
  EXPECT_EQ(got, Machine{});
}

TEST_F(MachineFileTest, FailuresLeaveTheOldFileAndNoTemporary) {
  ASSERT_TRUE(WriteMachine(path_, Machine{.state = "on"}, At(kHeardUnix)));
  const std::string old = Slurp(path_);
  // The baseline for the later counts, which would reveal a temporary under any name.
  const int entries = tmp_.Entries();

  // A directory holding the fixed name an older writer used blocks nothing.
  ASSERT_TRUE(std::filesystem::create_directory(path_ + ".tmp"));
  ASSERT_TRUE(WriteMachine(path_, Machine{.state = "test"}, At(kHeardUnix)));
  Machine back;
  ASSERT_TRUE(ReadMachine(path_, &back));
  EXPECT_EQ(back.state, "test");
  EXPECT_TRUE(std::filesystem::is_directory(path_ + ".tmp"));
  // Removed so that the directory holds the baseline entries again. The next write repeats the
  // first record and moment, so it must reproduce the old bytes.
  std::filesystem::remove(path_ + ".tmp");
  ASSERT_TRUE(WriteMachine(path_, Machine{.state = "on"}, At(kHeardUnix)));
  EXPECT_EQ(Slurp(path_), old);

  // A value YAML cannot carry (invalid UTF-8): nothing is written.
  errors::Status st = WriteMachine(path_, Machine{.state = "\xff"}, At(kHeardUnix));
  ASSERT_FALSE(st.has_value());
  // Encoding fails before WriteFileAtomic is called, so the old file is untouched.
  EXPECT_EQ(Slurp(path_), old);
  EXPECT_EQ(tmp_.Entries(), entries);

  // The rename fails: machine.yaml is a directory that is not empty.
  const std::string blocked = dir_ + "/blocked.yaml";
  ASSERT_TRUE(std::filesystem::create_directories(blocked + "/inside"));
  // This failure comes after the temporary has been written, so it exercises the clean-up; the
  // "replace" prefix below ties the fault to the rename step.
  st = WriteMachine(blocked, Machine{.state = "on"}, At(kHeardUnix));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message().rfind("replace " + blocked + ": ", 0), 0u) << st.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
  EXPECT_EQ(tmp_.Entries(), entries + 1);  // blocked.yaml alone, no temporary beside it
}

TEST_F(MachineFileTest, ALeftoverTemporaryTakesNoPart) {
  // The text is longer than a record and the mode differs from kMachineMode, so reusing this file
  // would show up as a changed mode or changed leftover text.
  Put(path_ + ".tmp", "leftover that is longer than the record written over it\n");
  ASSERT_EQ(::chmod((path_ + ".tmp").c_str(), 0600), 0);
  ASSERT_TRUE(WriteMachine(path_, Machine{.state = "on"}, At(kHeardUnix)));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, kMachineMode);
  Machine back;
  ASSERT_TRUE(ReadMachine(path_, &back));
  EXPECT_EQ(back.state, "on");
  EXPECT_EQ(Slurp(path_ + ".tmp"), "leftover that is longer than the record written over it\n");
}

}  // namespace
}  // namespace korvantile::config
