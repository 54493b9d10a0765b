/*
 * Runs the whole-file operations against real files in temporary directories and judges them by
 * what is left there: content, mode, owner, number of entries and the error returned. Failures a
 * healthy disk won't produce on demand come from a disk that forwards to the system's one and
 * breaks at a chosen call, or from a lowered file-size limit. The umask, that limit and the
 * SIGXFSZ handler belong to the whole process, so a test that changes one puts it back, and no
 * other thread should be creating or writing files meanwhile.
 */
#include "internal/file/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace korvantile::file {
namespace {

using testutil::TempDir;

// Where a stand-in disk fails.
enum class FailAt { kNone, kOpen, kHalfWrite, kSync, kRename };

// The system's disk, but for one call that fails with `err`: kHalfWrite
// writes half of the data for real, then fails, as a disk that fills up.
class FailingDisk final : public Disk {
 public:
  FailingDisk(FailAt at, int err) : at_(at), err_(err) {}

  errors::Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    if (at_ == FailAt::kOpen) return errors::Fail(errors::Error::FromErrno("open " + path, err_));
    return real_.Open(path, flags, mode);
  }
  // The first call reports a short count, not an error, so the writer under test has to come back
  // for the rest, and that second call is the one that fails. With 8192 bytes, 4096 reach the
  // temporary before err_ is returned.
  errors::Result<size_t> Write(int fd, std::string_view data, const std::string& path) override {
    if (at_ != FailAt::kHalfWrite) return real_.Write(fd, data, path);
    if (!wrote_half_) {
      wrote_half_ = true;
      return real_.Write(fd, data.substr(0, data.size() / 2), path);
    }
    return errors::Fail(errors::Error::FromErrno("write " + path, err_));
  }
  // Forwarded like Close, SyncDir and Remove: the steps around the chosen failure happen for real,
  // so a temporary that is left behind shows up in the directory.
  errors::Status SetMode(int fd, mode_t mode, uid_t uid, gid_t gid,
                         const std::string& path) override {
    return real_.SetMode(fd, mode, uid, gid, path);
  }
  errors::Status Sync(int fd, const std::string& path) override {
    if (at_ == FailAt::kSync) return errors::Fail(errors::Error::FromErrno("sync " + path, err_));
    return real_.Sync(fd, path);
  }
  errors::Status Close(int fd, const std::string& path) override { return real_.Close(fd, path); }
  errors::Status Rename(const std::string& from, const std::string& to) override {
    if (at_ == FailAt::kRename) {
      return errors::Fail(errors::Error::FromErrno("rename " + from + " " + to, err_));
    }
    return real_.Rename(from, to);
  }
  errors::Status SyncDir(const std::string& dir) override { return real_.SyncDir(dir); }
  errors::Status Remove(const std::string& path) override { return real_.Remove(path); }

 private:
  Disk& real_ = SystemDisk();
  FailAt at_;
  int err_;
  // Never reset, so one FailingDisk serves one write; a second write through it would fail at its
  // first byte.
  bool wrote_half_ = false;
};

// Lowers the file-size limit of the process for one scope, with SIGXFSZ
// ignored so that a write beyond it fails with EFBIG instead of killing.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, so no write can meet the limit while SIGXFSZ
  // still kills the process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower = old_;
    // Only the soft limit moves. The hard one stays, so the destructor can raise the soft limit
    // back without privilege.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Undone in reverse: the limit is lifted first, and only then may the signal act again.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// Each row breaks one step and expects the same outcome: the row's errno, a message opening with
// "replace <target>: ", the old content intact and a single entry in the directory. The size-limit
// row uses no simulated failure: the kernel accepts 4096 of the 8192 bytes and refuses the next
// write with EFBIG.
TEST(WriteFileAtomic, FailuresLeaveTheOldFileWholeAndNoTemporary) {
  const std::string old_content = "node_id: old\n";
  const std::string new_content(8192, 'n');
  struct Case {
    std::string name;
    std::string target;  // relative to the directory
    FailAt at;
    int err;            // the errno the failure carries
    rlim_t size_limit;  // 0: none
  };
  const Case cases[] = {
      {"no directory", "missing/machine.yaml", FailAt::kNone, ENOENT, 0},
      {"read-only directory", "machine.yaml", FailAt::kOpen, EROFS, 0},
      {"refused directory", "machine.yaml", FailAt::kOpen, EACCES, 0},
      {"disk fills half-way", "machine.yaml", FailAt::kHalfWrite, ENOSPC, 0},
      {"file-size limit half-way", "machine.yaml", FailAt::kNone, EFBIG, 4096},
      {"sync fails", "machine.yaml", FailAt::kSync, EIO, 0},
      {"rename fails", "machine.yaml", FailAt::kRename, EXDEV, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("machine.yaml", old_content);
    FailingDisk disk(c.at, c.err);
    errors::Status st;
    {
      // Lives only for the write. It ends with this block, so the checks below, and any output
      // they cause, run under the old limit.
      std::optional<FileSizeLimit> limit;
      if (c.size_limit != 0) limit.emplace(c.size_limit);
      st = WriteFileAtomic(disk, dir.File(c.target), new_content);
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Errno(), c.err) << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with("replace " + dir.File(c.target) + ": "))
        << st.error().message();
    EXPECT_EQ(TempDir::Read(dir.File("machine.yaml")), old_content);
    // The one entry is machine.yaml itself, so a temporary under any name would make it two.
    EXPECT_EQ(dir.Entries(), 1) << "a temporary was left behind";
  }
}

// The first two pieces fill the buffer exactly (1 + 1048575 = 1048576 bytes), "cc" starts it anew,
// the fourth exceeds it by 7 bytes, and "e" is a tail that must still be written at the end. The
// whole is 2097162 bytes.
TEST(WriteFileAtomicFrom, StreamsPiecesOfEverySizeWholeOrLeavesTheOldFile) {
  // Small pieces gathered, one larger than the buffer written at once.
  const std::vector<std::string> pieces = {"a", std::string(kStreamBuffer - 1, 'b'), "cc",
                                           std::string(kStreamBuffer + 7, 'd'), "e"};
  std::string whole;
  for (const std::string& p : pieces) whole += p;
  TempDir dir;
  dir.Write("hits", "old");
  const auto fill = [&pieces](const Sink& sink) -> errors::Status {
    for (const std::string& p : pieces) {
      // The sink's failure has to be passed on, since fill's own result is what tells the write to
      // stop.
      if (auto st = sink(p); !st) return st;
    }
    return {};
  };
  ASSERT_TRUE(WriteFileAtomicFrom(dir.File("hits"), fill, {.mode = 0640}).has_value());
  EXPECT_EQ(TempDir::Read(dir.File("hits")), whole);
  EXPECT_EQ(TempDir::ModeOf(dir.File("hits")), 0640);

  // Fails after content has already been handed over, so "half" must not reach the target. The
  // sink's result is dropped on purpose: the failure under test is fill's own.
  errors::Status failed = WriteFileAtomicFrom(dir.File("hits"), [](const Sink& sink) {
    (void)sink("half");
    return errors::Fail("snapshot refused");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "replace " + dir.File("hits") + ": snapshot refused");
  EXPECT_EQ(TempDir::Read(dir.File("hits")), whole);
  EXPECT_EQ(dir.Entries(), 1) << "a temporary was left behind";
}

TEST(WriteFileAtomic, GivesModeAndOwnerAndReplacesALinkNotItsTarget) {
  TempDir dir;
  dir.Write("real.yaml", "target\n");
  ASSERT_EQ(::symlink(dir.File("real.yaml").c_str(), dir.File("link.yaml").c_str()), 0);
  // Under this umask a mode given only at creation would be narrowed: 0640 & ~077 is 0600. The
  // group-readable row therefore passes only if the mode is set explicitly.
  const mode_t old_umask = ::umask(077);
  struct Case {
    std::string name;
    WriteOptions options;
  };
  // The last row hands the file to another uid and gid, which takes the privilege to change
  // owners.
  const Case cases[] = {
      {"owner only by default", {}},
      {"group readable, past the umask", {.mode = 0640}},
      {"another owner", {.mode = 0644, .uid = 4321, .gid = 4322}},
  };
  // The first pass replaces the link; the later ones replace the regular file it left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "written for " + c.name + "\n";
    ASSERT_TRUE(WriteFileAtomic(dir.File("link.yaml"), content, c.options).has_value());
    struct stat st {};
    // lstat, because stat would follow a surviving link and report the regular file behind it.
    ASSERT_EQ(::lstat(dir.File("link.yaml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.options.mode);
    // With -1 the file keeps the writer's own owner, so there is no number to compare.
    if (c.options.uid != static_cast<uid_t>(-1)) {
      EXPECT_EQ(st.st_uid, c.options.uid);
      EXPECT_EQ(st.st_gid, c.options.gid);
    }
    EXPECT_EQ(TempDir::Read(dir.File("link.yaml")), content);
    EXPECT_EQ(TempDir::Read(dir.File("real.yaml")), "target\n");
    EXPECT_EQ(dir.Entries(), 2);
    // A rewrite keeping what the file has.
    auto kept = OptionsOf(dir.File("link.yaml"));
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(WriteFileAtomic(dir.File("link.yaml"), "again\n", *kept).has_value());
    ASSERT_EQ(::lstat(dir.File("link.yaml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.options.mode);
  }
  ::umask(old_umask);
}

TEST(ReadFile, RefusesWhatItMustNotReadWithoutBlocking) {
  TempDir dir;
  dir.Write("ten", "0123456789");
  dir.Write("empty", "");
  dir.MakeDir("sub");
  // No one opens the other end, so a plain blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    size_t limit;
    std::string want;   // the content, when it reads
    std::string fault;  // the message's end, when it fails
    errors::Code code;
  };
  // The limit is inclusive: ten bytes pass at 10 and are refused at 9, and an empty file passes
  // even at 0.
  const Case cases[] = {
      {"ten", 10, "0123456789", "", errors::Code::kUnknown},
      {"ten", 9, "", "larger than 9 bytes", errors::Code::kInvalid},
      {"ten", 1u << 20, "0123456789", "", errors::Code::kUnknown},
      {"empty", 0, "", "", errors::Code::kUnknown},
      {"missing", 10, "", "No such file or directory", errors::Code::kNotFound},
      {"sub", 10, "", "Is a directory", errors::Code::kIO},
      {"fifo", 10, "", "not a regular file", errors::Code::kIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " within " + std::to_string(c.limit));
    auto got = ReadFile(dir.File(c.name), c.limit);
    // An empty fault marks a row that must succeed; an empty want cannot, as the empty file reads
    // as "". The code in such rows is never compared.
    if (c.fault.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().message().ends_with(c.fault)) << got.error().message();
    EXPECT_NE(got.error().message().find(dir.File(c.name)), std::string::npos);
    EXPECT_EQ(got.error().code(), c.code);
  }
  auto big = ReadFile(dir.File("ten"), 2u << 20);
  ASSERT_TRUE(big.has_value());
  // One byte past the limit, with a limit of whole mebibytes: the message then says "1 MiB", where
  // the limit of 9 above was given in bytes.
  dir.Write("big", std::string((1u << 20) + 1, 'x'));
  auto over = ReadFile(dir.File("big"), 1u << 20);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().message().ends_with("larger than 1 MiB")) << over.error().message();
}

TEST(Append, CreatesWithTheModeAndAddsToTheEnd) {
  TempDir dir;
  const std::string path = dir.File("exemptions.log");
  // Under the usual umask, which leaves the group's read alone (a umask of
  // 077 would narrow a mode that open is given).
  const mode_t umask_was = ::umask(022);
  // Reduced to a bool so that the umask is restored before an assertion can leave the test.
  const bool created = Append(path, "one\n", 0640).has_value();
  ::umask(umask_was);
  ASSERT_TRUE(created);
  // The mode counts only on creation: this call passes 0600, yet the file keeps the 0640 it was
  // made with.
  ASSERT_TRUE(Append(path, "two\n", 0600, /*sync=*/true).has_value());
  EXPECT_EQ(TempDir::Read(path), "one\ntwo\n");
  EXPECT_EQ(TempDir::ModeOf(path), 0640);
  // Append makes the file but not its directory.
  auto missing = Append(dir.File("none/x.log"), "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(errors::Code::kNotFound));
  EXPECT_TRUE(missing.error().message().starts_with("append to " + dir.File("none/x.log")));
}

TEST(MakeDirs, NewOnesGetTheModeWhateverTheUmaskOldOnesStay) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("old").c_str(), 0700), 0);
  // Without an explicit mode change the new directories would come out as 0755 & ~077 = 0700.
  const mode_t umask_was = ::umask(077);
  auto made = MakeDirs(dir.File("old/a/b"), 0755);
  ::umask(umask_was);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // An existing parent keeps its 0700 although 0755 was asked for; only a and b are new.
  EXPECT_EQ(TempDir::ModeOf(dir.File("old")), 0700);
  EXPECT_EQ(TempDir::ModeOf(dir.File("old/a")), 0755);
  EXPECT_EQ(TempDir::ModeOf(dir.File("old/a/b")), 0755);
  EXPECT_TRUE(MakeDirs(dir.File("old/a/b"), 0755).has_value()) << "already there";

  dir.Write("plain", "x");
  auto over_file = MakeDirs(dir.File("plain"), 0755);
  ASSERT_FALSE(over_file.has_value());
  EXPECT_EQ(over_file.error().message(), "mkdir " + dir.File("plain") + ": not a directory");
  auto under_file = MakeDirs(dir.File("plain/sub"), 0755);
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().Errno(), ENOTDIR);
}

TEST(ListNames, LiteralSortedAndEmptyForWhatIsNoDirectory) {
  TempDir dir;
  // The names hold pattern characters, which would match other entries or nothing if expanded. Of
  // "sub/x" only "sub" is expected, as the listing does not descend.
  for (const char* name : {"b.yaml", ".hidden", "a[1].yaml", "*", "sub/x"}) dir.Write(name, "x");
  auto names = ListNames(dir.path());
  ASSERT_TRUE(names.has_value());
  // Byte order puts "*" (0x2A) before "." (0x2E), and both before the letters.
  EXPECT_EQ(*names, (std::vector<std::string>{"*", ".hidden", "a[1].yaml", "b.yaml", "sub"}));
  for (const std::string& none : {dir.File("missing"), dir.File("b.yaml")}) {
    auto empty = ListNames(none);
    ASSERT_TRUE(empty.has_value()) << none;
    EXPECT_TRUE(empty->empty()) << none;
  }
  // A link to itself can't be resolved, which is neither missing nor a non-directory, so it must
  // surface as a fault and not as an empty list.
  ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);
  auto loop = ListNames(dir.File("loop"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Errno(), ELOOP);
}

}  // namespace
}  // namespace korvantile::file
