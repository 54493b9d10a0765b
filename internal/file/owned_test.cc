#include "internal/file/owned.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "internal/file/appender.h"
#include "internal/file/file.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::file {
namespace {

using testutil::TempDir;

// A directory every user may write to (1777), with what another user put
// at the name the system writes to: a link to a file of root's, a link to
// a missing file, their own file, a FIFO. Each way of writing in place
// refuses it with a message naming the path, and the link's target keeps
// its content and its mode.
TEST(Owned, WhatAnotherUserPutAtTheNameIsRefusedNotWritten) {
  TempDir dir;
  const std::string shared = dir.File("shared");
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string victim = dir.File("shadow");
  const std::string path = shared + "/agent.log";

  enum class Put { kLink, kDanglingLink, kForeignFile, kFifo };
  struct Case {
    const char* name;
    Put put;
    std::string why;
  };
  const Case cases[] = {
      {"link to root's file", Put::kLink, "a symbolic link — not followed"},
      {"link to a missing file", Put::kDanglingLink, "a symbolic link — not followed"},
      {"another user's file", Put::kForeignFile, "owned by uid 65534"},
      {"a FIFO", Put::kFifo, "not a regular file"},
  };
  using Writer = std::function<errors::Status()>;
  const std::pair<const char*, Writer> writers[] = {
      {"Append", [&] { return Append(path, "line\n", 0640); }},
      {"Appender", [&]() -> errors::Status {
         auto a = Appender::Open(path, 0640);
         if (!a) return errors::Fail(std::move(a.error()));
         return a->Write("line\n");
       }},
      {"OpenOwned", [&]() -> errors::Status {
         auto fd = OpenOwned(path, O_RDWR | O_CREAT, 0600);
         if (!fd) return errors::Fail(std::move(fd.error()));
         ::close(*fd);
         return {};
       }},
      {"ClearModeBits", [&]() -> errors::Status {
         auto was = ClearModeBits(path, 077);
         if (!was) return errors::Fail(std::move(was.error()));
         return {};
       }},
      {"CheckOwnedPath", [&] { return CheckOwnedPath(path); }},
  };
  for (const auto& [writer, write] : writers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer) + ": " + c.name);
      ::unlink(path.c_str());
      ::unlink(victim.c_str());
      if (c.put != Put::kDanglingLink) {
        dir.Write("shadow", "root:secret\n");
        ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
      }
      switch (c.put) {
        case Put::kLink:
        case Put::kDanglingLink:
          ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
          break;
        case Put::kForeignFile:
          dir.Write("shared/agent.log", "theirs\n");
          ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
          break;
        case Put::kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
          break;
      }
      errors::Status st = write();
      ASSERT_FALSE(st.has_value());
      EXPECT_NE(st.error().message().find(path + ": " + c.why), std::string::npos)
          << st.error().message();
      EXPECT_TRUE(st.error().Is(errors::Code::kPermission)) << st.error().message();
      if (c.put == Put::kDanglingLink) {
        EXPECT_EQ(::access(victim.c_str(), F_OK), -1) << "created through the link";
      } else {
        EXPECT_EQ(TempDir::Read(victim), "root:secret\n");
        EXPECT_EQ(TempDir::ModeOf(victim), 0644);
      }
      if (c.put == Put::kForeignFile) {
        EXPECT_EQ(TempDir::Read(path), "theirs\n");
        EXPECT_EQ(TempDir::ModeOf(path), 0666);
      }
    }
  }
}

// What the agent keeps beside its state is trusted only when root or this
// user owns it: another user's directory, or their file in their own
// directory (which CheckOwnedPath lets pass), is refused and named.
TEST(Owned, OnlyRootAndThisUserAreTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TempDir dir;
  constexpr uid_t kOther = 65534;
  dir.Write("theirs/agent.db", "x");
  dir.Write("ours/agent.db", "x");
  ASSERT_EQ(::chown(dir.File("theirs").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(dir.File("theirs/agent.db").c_str(), kOther, kOther), 0);
  struct Case {
    const char* rel;
    bool trusted;
  };
  const Case cases[] = {
      {"ours", true},          {"ours/agent.db", true},    {"ours/missing", true},
      {"theirs", false},       {"theirs/agent.db", false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File(c.rel);
    errors::Status st = CheckTrusted(path);
    EXPECT_EQ(st.has_value(), c.trusted) << c.rel;
    if (c.trusted) continue;
    EXPECT_EQ(st.error().message(),
              path + ": owned by uid 65534, neither root nor this user (uid 0) — not trusted");
    EXPECT_TRUE(st.error().Is(errors::Code::kPermission));
  }
  EXPECT_TRUE(CheckOwnedPath(dir.File("theirs/agent.db")).has_value());
}

// A tree is trusted only when every entry in it is, however deep; a link is
// judged as itself, not followed.
TEST(Owned, ATreeIsTrustedOnlyWhenEveryEntryIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TempDir dir;
  constexpr uid_t kOther = 65534;
  dir.Write("theirs/bundle/lists/x.txt", "x");
  dir.Write("ours/bundle/lists/x.txt", "x");
  dir.Write("linked/bundle/lists/x.txt", "x");
  dir.Write("their-file", "x");
  ASSERT_EQ(::chown(dir.File("theirs/bundle/lists/x.txt").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(dir.File("their-file").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::symlink(dir.File("their-file").c_str(), dir.File("linked/bundle/link").c_str()), 0);
  struct Case {
    const char* rel;
    std::string refused;  // the path named; "" trusted
  };
  const Case cases[] = {
      {"ours", ""},
      {"missing", ""},
      {"linked", ""},
      {"theirs", "theirs/bundle/lists/x.txt"},
  };
  for (const Case& c : cases) {
    errors::Status st = CheckTrustedTree(dir.File(c.rel));
    EXPECT_EQ(st.has_value(), c.refused.empty()) << c.rel;
    if (st) continue;
    EXPECT_EQ(st.error().message(), dir.File(c.refused) +
                                        ": owned by uid 65534, neither root nor this user (uid "
                                        "0) — not trusted");
  }
}

// Files of this user, and files in a directory none but its owner may
// write to, are written as before; the mode is changed on the file itself.
TEST(Owned, OwnFilesAreWritten) {
  TempDir dir;
  const std::string path = dir.File("state.db");
  dir.Write("state.db", "x");
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  auto was = ClearModeBits(path, 077);
  ASSERT_TRUE(was.has_value()) << was.error().message();
  EXPECT_EQ(*was, std::optional<mode_t>(0664));
  EXPECT_EQ(TempDir::ModeOf(path), 0600);
  auto again = ClearModeBits(path, 077);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::nullopt) << "already owner-only";
  auto missing = ClearModeBits(dir.File("none.db"), 077);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);
  EXPECT_TRUE(CheckOwnedPath(dir.File("none.db")).has_value());

  // Another user's file in a directory only its owner (root) may write to:
  // whoever put it there could replace it anyway.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.Write("theirs.log", "");
  ASSERT_EQ(::chown(dir.File("theirs.log").c_str(), 65534, 65534), 0);
  EXPECT_TRUE(Append(dir.File("theirs.log"), "line\n").has_value());
  EXPECT_EQ(TempDir::Read(dir.File("theirs.log")), "line\n");
}

// Narrowing a database's mode keeps the locks this process holds on it:
// SQLite's POSIX locks go when any other descriptor of the file closes, and
// another process would then take the database for unused and remove its
// -wal and -shm under the open connections.
TEST(Owned, ClearModeBitsKeepsThisProcesssLocks) {
  TempDir dir;
  const std::string path = dir.File("agent.db");
  dir.Write("agent.db", "x");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const int held = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lk {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_SETLK, &lk), 0);

  auto was = ClearModeBits(path, 077);
  ASSERT_TRUE(was.has_value()) << was.error().message();
  EXPECT_EQ(TempDir::ModeOf(path), 0600);

  // Another process asks whether it could take the file for writing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock ask {};
    ask.l_type = F_WRLCK;
    ask.l_whence = SEEK_SET;
    const bool still_held = fd >= 0 && ::fcntl(fd, F_GETLK, &ask) == 0 && ask.l_type != F_UNLCK;
    ::_exit(still_held ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was dropped";
  ::close(held);
}

}  // namespace
}  // namespace korvantile::file
