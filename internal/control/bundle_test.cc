#include "internal/control/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/testutil/temp_dir.h"
#include "internal/text/quote.h"

namespace korvantile::control {
namespace {

namespace fs = std::filesystem;

// Keeps the order and the duplicates of the list, which the test of a path given twice depends on.
google::protobuf::RepeatedPtrField<v1::File> Files(
    std::initializer_list<std::pair<std::string, std::string>> list) {
  google::protobuf::RepeatedPtrField<v1::File> out;
  for (const auto& [path, content] : list) {
    v1::File* f = out.Add();
    f->set_path(path);
    f->set_content(content);
  }
  return out;
}

// Every regular file below root as "relative path=content", sorted.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing root gives an empty list, so "no bundle" can be compared like any other tree.
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      std::string rel = fs::relative(e.path(), root).string();
      out.push_back(rel + "=" + testutil::TempDir::Read(e.path().string()));
    }
  }
  // Directory iteration has no fixed order; sorting lets the tests compare against literal lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Spelled out here instead of built from the header's constants, so a change to the marker's name
// or text fails the tests.
const std::string kMarker =
    ".korvantile-received=written by korvantile-agent from the controller's bundle; the whole "
    "directory is replaced on every new revision\n";

// A disk that fails the open of any path containing `fail_on`.
class FailingDisk : public file::Disk {
 public:
  explicit FailingDisk(std::string fail_on) : fail_on_(std::move(fail_on)) {}
  errors::Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    if (path.find(fail_on_) != std::string::npos) {
      // Gives the error of a full disk without having to fill one.
      return errors::Fail(errors::Error::FromErrno("open " + path, ENOSPC));
    }
    return real_.Open(path, flags, mode);
  }
  errors::Result<size_t> Write(int fd, std::string_view d, const std::string& p) override {
    return real_.Write(fd, d, p);
  }
  errors::Status SetMode(int fd, mode_t m, uid_t u, gid_t g, const std::string& p) override {
    return real_.SetMode(fd, m, u, g, p);
  }
  errors::Status Sync(int fd, const std::string& p) override { return real_.Sync(fd, p); }
  errors::Status Close(int fd, const std::string& p) override { return real_.Close(fd, p); }
  errors::Status Rename(const std::string& a, const std::string& b) override {
    return real_.Rename(a, b);
  }
  errors::Status SyncDir(const std::string& d) override { return real_.SyncDir(d); }
  errors::Status Remove(const std::string& p) override { return real_.Remove(p); }

 private:
  std::string fail_on_;
  // Everything but the chosen open reaches the real disk, so the files written before the failure
  // are really there.
  file::Disk& real_ = file::SystemDisk();
};

class BundleTest : public ::testing::Test {
 protected:
  // The path is only named here, not created, so a test starts without a bundle.
  std::string Dir() const { return tmp_.File("received"); }
  testutil::TempDir tmp_;
};

TEST_F(BundleTest, FirstBundleIsBuiltBesideAndMovedIn) {
  ASSERT_TRUE(
      WriteBundle(Dir(), Files({{"agent.yaml", "mode: enrolled\n"}, {"rules/ssh.yaml", "r"}})));
  EXPECT_EQ(Tree(Dir()),
            (std::vector<std::string>{kMarker, "agent.yaml=mode: enrolled\n", "rules/ssh.yaml=r"}));
  EXPECT_FALSE(fs::exists(Dir() + ".next"));
  EXPECT_FALSE(fs::exists(Dir() + ".prev"));
  // mkdir applies the umask to the mode it is given, so the directory checks hold under a umask
  // such as 022 that clears none of the bits of 0755.
  EXPECT_EQ(testutil::TempDir::ModeOf(Dir()), 0755);
  EXPECT_EQ(testutil::TempDir::ModeOf(Dir() + "/rules"), 0755);
  EXPECT_EQ(testutil::TempDir::ModeOf(Dir() + "/rules/ssh.yaml"), 0644);
  EXPECT_EQ(testutil::TempDir::ModeOf(Dir() + "/.korvantile-received"), 0644);
}

TEST_F(BundleTest, NewRevisionReplacesTheWholeBundle) {
  ASSERT_TRUE(WriteBundle(Dir(), Files({{"old.yaml", "1"}, {"keep.yaml", "1"}})));
  ASSERT_TRUE(WriteBundle(Dir(), Files({{"keep.yaml", "2"}})));
  // old.yaml is gone because the new tree is built from the new list alone; nothing is merged from
  // the bundle before it.
  EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{kMarker, "keep.yaml=2"}));
  // The bundle replaced waits beside until the new one is taken.
  EXPECT_EQ(Tree(Dir() + ".prev"), (std::vector<std::string>{kMarker, "keep.yaml=1", "old.yaml=1"}));
  KeepBundle(Dir());
  EXPECT_FALSE(fs::exists(Dir() + ".prev"));

  // An empty list is a valid bundle: the marker is written before the loop over the files, so it
  // stands alone.
  ASSERT_TRUE(WriteBundle(Dir(), Files({})));
  EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{kMarker}));
}

TEST_F(BundleTest, PathsStayInsideTheBundle) {
  struct Case {
    std::string path;
    std::string lands;  // relative to the bundle; empty: refused
  };
  // The case with a NUL passes its length, 3, because a string built from the bare literal would
  // end at "a". "a..b" is refused although it climbs nowhere: the check looks for two dots
  // anywhere, not for a whole path component.
  const Case cases[] = {
      {"a.yaml", "a.yaml"},
      {"/etc/passwd", "etc/passwd"},
      {"./a/./b.yaml", "a/b.yaml"},
      {"a//b.yaml/", "a/b.yaml"},
      {"..", ""},
      {"a/../../b", ""},
      {"../x", ""},
      {"a..b", ""},
      {"", ""},
      {".", ""},
      {"/", ""},
      {"./", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this, the bundle of an earlier case would still stand and the check that a refusal
    // leaves no directory would fail.
    fs::remove_all(Dir());
    auto ok = WriteBundle(Dir(), Files({{c.path, "x"}}));
    if (c.lands.empty()) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), "refusing path " + text::Quote(c.path));
      EXPECT_FALSE(fs::exists(Dir()));
    } else {
      ASSERT_TRUE(ok) << ok.error().message();
      EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{kMarker, c.lands + "=x"}));
    }
  }
}

TEST_F(BundleTest, LaterFileOfOnePathWinsAndMayReplaceTheMarker) {
  // "a" and "/a" clean to the same place, so the second write replaces "1" with "2". The marker's
  // own path is an ordinary one to the loop and is overwritten in the same way.
  ASSERT_TRUE(WriteBundle(
      Dir(), Files({{"a", "1"}, {"/a", "2"}, {".korvantile-received", "controller's own\n"}})));
  EXPECT_EQ(Tree(Dir()),
            (std::vector<std::string>{".korvantile-received=controller's own\n", "a=2"}));
}

TEST_F(BundleTest, SomethingElseAtTheDirectoryIsNeverReplaced) {
  struct Case {
    const char* name;
    bool as_dir;
  };
  for (const Case c : {Case{"a directory without the marker", true}, Case{"a plain file", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    if (c.as_dir) {
      tmp_.Write("received/mine.yaml", "operator's");
    } else {
      // With a plain file at the path, no marker can exist below it, so this case meets the same
      // refusal as the unmarked directory.
      tmp_.Write("received", "operator's");
    }
    auto ok = WriteBundle(Dir(), Files({{"a", "1"}}));
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(),
              Dir() +
                  " exists and is not a received bundle (no .korvantile-received) — "
                  "refusing to replace it");
    // The refusal comes before the building starts, so not even the sibling directory is made.
    EXPECT_FALSE(fs::exists(Dir() + ".next"));
    if (c.as_dir) {
      EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{"mine.yaml=operator's"}));
    } else {
      EXPECT_EQ(testutil::TempDir::Read(Dir()), "operator's");
    }
  }
}

TEST_F(BundleTest, FailureBeforeTheSwapLeavesTheCurrentBundle) {
  ASSERT_TRUE(WriteBundle(Dir(), Files({{"current", "1"}})));
  const std::vector<std::string> current = Tree(Dir());

  // A refused third path: the first two are already in d.next.
  auto refused = WriteBundle(Dir(), Files({{"one", "1"}, {"two", "2"}, {"../three", "3"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(Tree(Dir()), current);
  // Paths are checked one by one as the files are written, so a late refusal leaves the earlier
  // files in the sibling directory, where they do no harm to the current bundle.
  EXPECT_EQ(Tree(Dir() + ".next"), (std::vector<std::string>{kMarker, "one=1", "two=2"}));

  // A write failing half-way (a full disk at the second file).
  FailingDisk disk("/two");
  // The slash in "/two" ties the match to the start of a file name. "one" is written, the open for
  // "two" fails, and "three" is never reached.
  auto failed = WriteBundle(disk, Dir(), Files({{"one", "1"}, {"two", "2"}, {"three", "3"}}));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("No space left on device"), std::string::npos)
      << failed.error().message();
  EXPECT_EQ(Tree(Dir()), current);

  // The next write starts d.next afresh and succeeds.
  ASSERT_TRUE(WriteBundle(Dir(), Files({{"three", "3"}})));
  // Neither "one" nor "two" shows up: the leftovers of both failed writes were removed before the
  // building began.
  EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{kMarker, "three=3"}));
  EXPECT_FALSE(fs::exists(Dir() + ".next"));
}

TEST_F(BundleTest, MissingBundleAfterAFailedSwapIsWrittenAsAFirstOne) {
  // What a failed second rename leaves: no d, the old bundle in d.prev,
  // which stays the one to go back to.
  ASSERT_TRUE(WriteBundle(Dir(), Files({{"a", "1"}})));
  KeepBundle(Dir());
  // Moves the directory by hand to the state between the two renames: the old bundle parked, the
  // new one not yet in.
  fs::rename(Dir(), Dir() + ".prev");
  ASSERT_TRUE(WriteBundle(Dir(), Files({{"b", "2"}})));
  EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{kMarker, "b=2"}));
  // Brings back a=1, which shows that the write of b=2 did not clear the parked bundle. It clears
  // it only when there is a current one to park instead.
  ASSERT_TRUE(RestoreBundle(Dir()));
  EXPECT_EQ(Tree(Dir()), (std::vector<std::string>{kMarker, "a=1"}));
  EXPECT_FALSE(fs::exists(Dir() + ".prev"));
}

TEST_F(BundleTest, ARefusedBundleGivesWayToTheOneItReplaced) {
  struct Case {
    const char* name;
    bool had_one;       // a bundle was in force before the write
    bool restarted;     // the agent ended before it took or refused the new one
    std::vector<std::string> want;  // the bundle on disk afterwards
  };
  const Case cases[] = {
      {"refused", true, false, {kMarker, "good=1"}},
      {"refused, none before", false, false, {}},
      {"never taken", true, true, {kMarker, "good=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    if (c.had_one) {
      ASSERT_TRUE(WriteBundle(Dir(), Files({{"good", "1"}})));
      // Settles the good bundle first, so that the bad one is the only install still open.
      KeepBundle(Dir());
    }
    ASSERT_TRUE(WriteBundle(Dir(), Files({{"bad", "2"}})));
    if (c.restarted) {
      // Stands for the next start of the agent: the parked bundle alone tells that the last
      // install was never settled.
      auto back = RecoverBundle(Dir());
      ASSERT_TRUE(back);
      EXPECT_TRUE(*back);
    } else {
      // With no bundle before, there is nothing to put back: the bad one is removed, the call
      // still succeeds, and the tree is empty.
      ASSERT_TRUE(RestoreBundle(Dir()));
    }
    EXPECT_EQ(Tree(Dir()), c.want);
    EXPECT_EQ(HasBundle(Dir()), !c.want.empty());
    EXPECT_FALSE(fs::exists(Dir() + ".prev"));
    // Nothing more to recover at the next start.
    auto again = RecoverBundle(Dir());
    // The first recovery renamed the parked bundle away, so the second finds none and returns
    // false without touching the restored one.
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

}  // namespace
}  // namespace korvantile::control
