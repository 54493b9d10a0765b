/*
 * Runs the identity drop and both hand-overs on real files, links and directories, then compares
 * owners. The fixture makes one throwaway account for the whole suite and skips each test when
 * that account could not be made. The drop is tried in a forked child, whose exit code carries the
 * verdict, while the hand-overs run in the test process itself, which has to stay root throughout.
 */
#include "cmd/tavrik/privilege.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/tavrik/tool_test_support.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tavrik {
namespace {

class Privilege : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { user_ = new ThrowawayUser(); }
  static void TearDownTestSuite() {
    delete user_;
    user_ = nullptr;
  }
  void SetUp() override {
    if (!user_->ok()) GTEST_SKIP() << "needs root and useradd";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  static ThrowawayUser* user_;
  testutil::TempDir dir_;
};
ThrowawayUser* Privilege::user_ = nullptr;

// Uses lstat, so a symbolic link reports its own owner and not its target's. A failed lookup gives
// the largest uid_t, which matches neither root nor the throwaway user, so a missing file fails
// the expectation.
uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// What a child process was after BecomeServiceUser, packed in its exit code:
// 0 as expected, other values name the check that failed.
int DropInChild(const std::string& state, uid_t uid, gid_t gid) {
  // The drop cannot be undone, so it happens in a child and the parent keeps root for the next
  // case. The child leaves by _exit, which skips the exit handlers and buffered output it
  // inherited from the test runner.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!BecomeServiceUser(state)) ::_exit(10);
    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    ::getresuid(&r, &e, &s);
    ::getresgid(&rg, &eg, &sg);
    if (r != uid || e != uid || s != uid) ::_exit(11);
    if (rg != gid || eg != gid || sg != gid) ::_exit(12);
    gid_t groups[8];
    const int n = ::getgroups(8, groups);
    // Checked only after a real drop, since a process that stays root keeps the groups it started
    // with. More than eight groups make getgroups return -1, which fails here as well.
    if (uid != 0 && (n != 1 || groups[0] != gid)) ::_exit(13);
    if (uid != 0 && ::setuid(0) == 0) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no case expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Privilege, DropsToTheOwnerOfTheStateFileWithItsGroupAlone) {
  struct Case {
    std::string name;
    bool make_file;
    bool user_dir;
    bool user_file;
    bool want_user;
  };
  const Case cases[] = {
      {"file owned by the user", true, false, true, true},
      {"missing file, directory owned by the user", false, true, false, true},
      {"file owned by root in the user's directory", true, true, false, false},
      {"nothing to look at", false, false, false, false},
  };
  for (const Case& c : cases) {
    // The case's index in the array names its directory, "0" to "3", so no case sees another's
    // files.
    const std::string dir = dir_.File(std::to_string(&c - cases));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // The last case points into "none", which is never made, so both the file and its directory
    // are missing and BecomeServiceUser leaves the process alone.
    const std::string state =
        c.make_file || c.user_dir ? dir + "/agent.db" : dir + "/none/agent.db";
    if (c.make_file) dir_.Write(state.substr(dir_.path().size() + 1), "x");
    if (c.user_dir) {
      ASSERT_EQ(::chown(dir.c_str(), user_->uid(), user_->gid()), 0);
    }
    if (c.user_file) {
      ASSERT_EQ(::chown(state.c_str(), user_->uid(), user_->gid()), 0);
    }
    const uid_t uid = c.want_user ? user_->uid() : 0;
    // Without a drop the group must stay the one the test runs with, which need not be 0.
    const gid_t gid = c.want_user ? user_->gid() : ::getgid();
    EXPECT_EQ(DropInChild(state, uid, gid), 0) << c.name;
  }
}

TEST_F(Privilege, GiveToServiceNeverFollowsALinkNorAHardLink) {
  const std::string state_dir = dir_.File("state");
  ASSERT_EQ(::mkdir(state_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(state_dir.c_str(), user_->uid(), user_->gid()), 0);
  // Root's files outside the directory, which the user would like to own.
  dir_.Write("victim-link", "secret");
  dir_.Write("victim-hard", "secret");
  dir_.Write("state/agent.db", "db");
  ASSERT_EQ(::symlink(dir_.File("victim-link").c_str(), (state_dir + "/agent.db-wal").c_str()), 0);
  // The second name raises the link count of victim-hard to 2, and MayHandOver accepts a regular
  // file only with a count of 1.
  ASSERT_EQ(::link(dir_.File("victim-hard").c_str(), (state_dir + "/agent.db-shm").c_str()), 0);
  // Lies outside the state directory: a further path is handed over wherever it is, to the owner
  // of that directory.
  dir_.Write("agent.yaml", "mode: enrolled\n");
  const std::string further_link = dir_.File("further-link");
  ASSERT_EQ(::symlink(dir_.File("victim-link").c_str(), further_link.c_str()), 0);

  GiveToService(state_dir + "/agent.db", {dir_.File("agent.yaml"), further_link});

  EXPECT_EQ(OwnerOf(state_dir + "/agent.db"), user_->uid());
  EXPECT_EQ(OwnerOf(dir_.File("agent.yaml")), user_->uid());
  EXPECT_EQ(OwnerOf(dir_.File("victim-link")), 0u);
  EXPECT_EQ(OwnerOf(state_dir + "/agent.db-wal"), 0u);
  EXPECT_EQ(OwnerOf(dir_.File("victim-hard")), 0u);
  EXPECT_EQ(OwnerOf(further_link), 0u);
}

// The directory is made by the test as root, so GiveToService finds owner 0 and returns before it
// touches the file.
TEST_F(Privilege, GiveToServiceLeavesARootDirectoryAlone) {
  dir_.Write("root/agent.db", "db");
  GiveToService(dir_.File("root/agent.db"), {});
  EXPECT_EQ(OwnerOf(dir_.File("root/agent.db")), 0u);
}

TEST_F(Privilege, GiveToPackageUserWalksTheTreeButNotControllerNorLinks) {
  dir_.Write("etc/agent.yaml", "x");
  dir_.Write("etc/rules/ssh.yaml", "x");
  dir_.Write("etc/controller/bundle.yaml", "x");
  dir_.Write("etc/rules/controller/inner.yaml", "x");
  dir_.Write("outside", "secret");
  ASSERT_EQ(::symlink(dir_.File("outside").c_str(), dir_.File("etc/rules/link").c_str()), 0);
  ASSERT_EQ(::link(dir_.File("outside").c_str(), dir_.File("etc/hard").c_str()), 0);
  // A FIFO without a writer would block a plain read-only open for good. With O_NONBLOCK the open
  // returns, and MayHandOver then turns the entry down by its type.
  ASSERT_EQ(::mkfifo(dir_.File("etc/fifo").c_str(), 0600), 0);

  GiveToPackageUser(dir_.File("etc"), user_->name());

  for (const char* mine : {"etc", "etc/agent.yaml", "etc/rules", "etc/rules/ssh.yaml"})
    EXPECT_EQ(OwnerOf(dir_.File(mine)), user_->uid()) << mine;
  for (const char* not_mine :
       {"etc/controller", "etc/controller/bundle.yaml", "etc/rules/controller",
        "etc/rules/controller/inner.yaml", "outside", "etc/rules/link", "etc/fifo"})
    EXPECT_EQ(OwnerOf(dir_.File(not_mine)), 0u) << not_mine;
}

// The user lookup comes before the directory is opened, so an unknown name leaves even the top
// directory with root.
TEST_F(Privilege, GiveToPackageUserWithoutTheUserChangesNothing) {
  dir_.Write("etc/agent.yaml", "x");
  GiveToPackageUser(dir_.File("etc"), "no-such-user-kv");
  EXPECT_EQ(OwnerOf(dir_.File("etc/agent.yaml")), 0u);
}

}  // namespace
}  // namespace korvantile::tavrik
