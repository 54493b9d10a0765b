/*
 * Runs HandOverKeys and TakeBackKeys on real files in a temporary directory and compares the whole
 * resulting text, so a stray blank or a lost line break fails too. The fixture gives a path for
 * agent.yaml but no file; a test writes one, makes the call and reads the file back. Inode numbers
 * tell a rewrite from an untouched file, and the count of directory entries shows a leftover
 * temporary. Tables of named cases cover the line matching, single tests the mode, owner, links
 * and failures.
 */
#include "config/hand_over.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/testutil/temp_dir.h"

namespace korvantile::config {

namespace {

// Spelled out here, leading blanks included, so that a changed wording in the code fails the exact
// comparisons.
const std::string kRemark =
    "   # decided by the controller since this machine enrolled — tavrik status says what applies";

class HandOverKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // dir_.
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    path_ = dir_ + "/agent.yaml";
  }

  static std::string Slurp(const std::string& path) { return testutil::TempDir::Read(path); }
  static void Put(const std::string& path, const std::string& text) {
    // The stream is a temporary: it is flushed and closed at the end of the statement, before the
    // call under test reads the file.
    std::ofstream(path, std::ios::binary) << text;
  }
  // The number of entries in the directory: no temporary file left behind.
  int Entries() const { return tmp_.Entries(); }

  testutil::TempDir tmp_;
  std::string dir_;
  std::string path_;
};

TEST_F(HandOverKeysTest, CommentsOutStateAndLevelWithTheRemark) {
  struct Case {
    std::string name;
    std::string before;
    std::string after;
    std::string state;
    std::string level;
  };
  // In the third case all three lines become "# state: on", although the later ones held
  // detect-only and off; "state:off" matches without a blank, and the missing final line break
  // stays missing. The value a\1$& would come out altered if it were used as a replacement
  // pattern.
  const Case cases[] = {
      {"both, remark and indentation dropped",
       "mode: enrolled\nstate: test # my remark\n  level: strict\nlog_file: /var/log/k.log\n",
       "mode: enrolled\n# state: test" + kRemark + "\n# level: strict" + kRemark +
           "\nlog_file: /var/log/k.log\n",
       "test", "strict"},
      {"level only", "mode: enrolled\nlevel: lenient\n",
       "mode: enrolled\n# level: lenient" + kRemark + "\n", "", "lenient"},
      {"every line takes the first value", "state: on\nx: 1\n\tstate:   detect-only\nstate:off",
       "# state: on" + kRemark + "\nx: 1\n# state: on" + kRemark + "\n# state: on" + kRemark, "on",
       ""},
      {"a state line with nothing after the colon stays", "state:\n  - nested\nlevel: strict\n",
       "state:\n  - nested\n# level: strict" + kRemark + "\n", "", "strict"},
      // A carriage return is white space: it ends the value and is dropped with the rest.
      {"crlf and odd values", "state: a\\1$&\r\nlevel: x:y\r\n",
       "# state: a\\1$&" + kRemark + "\n# level: x:y" + kRemark + "\n", "a\\1$&", "x:y"},
      {"bytes that are not UTF-8", "state: on\xff rest\nlevel: \xfe\n",
       "# state: on\xff" + kRemark + "\n# level: \xfe" + kRemark + "\n", "on\xff", "\xfe"},
  };
  for (const Case& c : cases) {
    Put(path_, c.before);
    HandOver got;
    // ASSERT ends the whole test at the first failing call, while the EXPECT lines below let the
    // remaining cases run.
    ASSERT_TRUE(HandOverKeys(path_, &got)) << c.name;
    EXPECT_EQ(Slurp(path_), c.after) << c.name;
    EXPECT_EQ(got.state, c.state) << c.name;
    EXPECT_EQ(got.level, c.level) << c.name;
    EXPECT_TRUE(got.changed) << c.name;
    EXPECT_EQ(Entries(), 1) << c.name;

    // The lines are comments now: a second call finds nothing to do.
    HandOver again;
    ASSERT_TRUE(HandOverKeys(path_, &again)) << c.name;
    EXPECT_FALSE(again.changed) << c.name;
    EXPECT_EQ(again.state, "") << c.name;
    EXPECT_EQ(again.level, "") << c.name;
    EXPECT_EQ(Slurp(path_), c.after) << c.name;
  }
}

TEST_F(HandOverKeysTest, LeavesAFileWithoutLiveLinesUnwritten) {
  // The fourth text holds the key names only as parts of longer keys, which must not match; the
  // last has nothing but a blank after a colon.
  const std::string texts[] = {
      "",
      "mode: enrolled\n",
      "# state: on" + kRemark + "\n  #level: strict\n",
      "mystate: on\nstatelevel: x\n",
      "state:\nlevel: \n",
  };
  for (const std::string& text : texts) {
    Put(path_, text);
    ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
    struct stat before;
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    // Stale values show that the result is reset even when there is nothing to hand over.
    HandOver got{.state = "stale", .level = "stale", .changed = true};
    ASSERT_TRUE(HandOverKeys(path_, &got)) << text;
    EXPECT_FALSE(got.changed) << text;
    EXPECT_EQ(got.state, "") << text;
    EXPECT_EQ(got.level, "") << text;
    struct stat after;
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // A replacement through a new file would change the inode, which mode 0444 alone cannot rule
    // out, since a rename needs write permission on the directory only.
    EXPECT_EQ(after.st_ino, before.st_ino) << text;
    EXPECT_EQ(Slurp(path_), text);
    // Without root, the next Put could not open the 0444 file for writing, so it has to go first.
    std::filesystem::remove(path_);
  }
}

TEST_F(HandOverKeysTest, KeepsModeAndOwnerThroughTheRename) {
  Put(path_, "state: on\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0604), 0);
  // Only root can give a file away; otherwise the file keeps our own ids.
  const bool root = ::geteuid() == 0;
  if (root) {
    // The user and group ids differ from each other, so swapping them would show.
    ASSERT_EQ(::chown(path_.c_str(), 4321, 8765), 0);
  }
  struct stat before;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);

  HandOver got;
  ASSERT_TRUE(HandOverKeys(path_, &got));
  EXPECT_TRUE(got.changed);
  struct stat after;
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  // The old file still exists while its replacement is written, so the two cannot share an inode
  // number.
  EXPECT_NE(after.st_ino, before.st_ino) << "rewritten through a new file";
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(after.st_mode & 07777, 0604u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(Entries(), 1);
}

TEST_F(HandOverKeysTest, RewritesTheTargetOfALink) {
  const std::string real = dir_ + "/real.yaml";
  Put(real, "state: on\n");
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  HandOver got;
  ASSERT_TRUE(HandOverKeys(path_, &got));
  // is_symlink looks at the link itself: a rename onto path_ would have left a regular file there.
  // The two entries counted below are the link and its target.
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(Slurp(real), "# state: on" + kRemark + "\n");
  EXPECT_EQ(Entries(), 2);
}

// The rewrite cannot be made (here the temporary name beside agent.yaml is
// longer than a file name may be, which stops root too): the call still
// gives the old values and changed, with the fault, and agent.yaml is whole.
TEST_F(HandOverKeysTest, AFailedRewriteLeavesTheFileWhole) {
  // A name of 250 bytes fits the usual limit of 255, so Put succeeds, but a temporary name more
  // than five bytes longer does not.
  const std::string longest = dir_ + "/" + std::string(250, 'a');
  const std::string text = "state: on\nlevel: strict\n";
  Put(longest, text);
  HandOver got;
  errors::Status st = HandOverKeys(longest, &got);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(longest), std::string::npos) << st.error().message();
  // The system's error number must survive the wrapping that adds the path to the message.
  EXPECT_EQ(st.error().Errno(), ENAMETOOLONG) << st.error().message();
  EXPECT_EQ(got.state, "on");
  EXPECT_EQ(got.level, "strict");
  EXPECT_TRUE(got.changed);
  EXPECT_EQ(Slurp(longest), text);
  EXPECT_EQ(Entries(), 1);
}

TEST_F(HandOverKeysTest, AFileThatCannotBeReadIsAFault) {
  HandOver got{.state = "stale", .level = "stale", .changed = true};
  errors::Status st = HandOverKeys(path_, &got);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(errors::Code::kNotFound)) << st.error().message();
  EXPECT_EQ(got.state, "");
  EXPECT_EQ(got.level, "");
  EXPECT_FALSE(got.changed);

  // Now the path exists but is a directory, so reading fails for a reason other than absence.
  ASSERT_TRUE(std::filesystem::create_directory(path_));
  st = HandOverKeys(path_, &got);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(path_), std::string::npos) << st.error().message();
  EXPECT_FALSE(got.changed);
}

// Repeats the text of kLeftRemark instead of using it, so an edit to the header's wording fails
// here.
const std::string kLeft = "   # left; tavrik enrol -controller … joins again";

TEST_F(HandOverKeysTest, TakeBackWritesTheKeysLiveAndCommentsOutTheController) {
  struct Case {
    std::string name;
    std::string before;
    std::string state, level;
    std::string after;
  };
  // Appended lines come in the order state, level, mode: "logs: []" without a line break first
  // gains one, then the three lines, each with its own. Mode is written even when both values are
  // empty, as the cases with commented mode and controller lines show.
  const Case cases[] = {
      {"handed-over lines come back in place",
       "# top note\nmode: enrolled\n  controller: https://c.example:17453  \n# state: on" +
           kRemark + "\n# level: strict" + kRemark + "\nlogs: []\n",
       "on", "strict",
       "# top note\nmode: local\n# controller: https://c.example:17453" + kLeft +
           "\nstate: on\nlevel: strict\nlogs: []\n"},
      {"a live line wins over a commented one, and only the first is replaced",
       "#state: old\nstate: test\nstate: again\nmode: enrolled\n", "detect-only", "",
       "#state: old\nstate: detect-only\nstate: again\nmode: local\n"},
      {"an empty level leaves the level lines alone",
       "mode: enrolled\n# level: strict" + kRemark + "\n", "detect-only", "",
       "mode: local\n# level: strict" + kRemark + "\nstate: detect-only\n"},
      {"missing lines are appended, a line break first", "logs: []", "on", "lenient",
       "logs: []\nstate: on\nlevel: lenient\nmode: local\n"},
      {"a commented mode line is not reused", "# mode: enrolled\n", "", "",
       "# mode: enrolled\nmode: local\n"},
      {"a commented controller stays as it is", "mode: enrolled\n# controller: https://old:17453\n",
       "", "", "mode: local\n# controller: https://old:17453\n"},
      {"replacement text is taken literally", "state: x\n", "a\\1$&", "",
       "state: a\\1$&\nmode: local\n"},
  };
  for (const Case& c : cases) {
    Put(path_, c.before);
    ASSERT_TRUE(TakeBackKeys(path_, c.state, c.level)) << c.name;
    EXPECT_EQ(Slurp(path_), c.after) << c.name;
  }
}

TEST_F(HandOverKeysTest, TakeBackOfAMissingFileWritesNothing) {
  errors::Status st = TakeBackKeys(path_, "on", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(errors::Code::kNotFound)) << st.error().message();
  // The keys that would be appended to an existing file must not create a missing one.
  EXPECT_EQ(Entries(), 0);
}

}  // namespace

}  // namespace korvantile::config
