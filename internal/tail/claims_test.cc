#include "internal/tail/claims.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/fake_clock.h"
#include "internal/tail/file.h"
#include "internal/tail/watcher.h"
#include "internal/testutil/temp_dir.h"

namespace korvantile::tail {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kClaimedBackOff = 2'000'000'000;

// Followers of one owner sharing their claims and watcher, polled in
// passes as the agent polls them; the lines read, as "path: text".
class Claimed : public ::testing::Test {
 protected:
  std::unique_ptr<File> Follow(const std::string& name) {
    return std::make_unique<File>(name, dir_.File(name),
                                  FileOptions{.from_start = true,
                                              .idle_every_nanos = kClaimedBackOff,
                                              .clock = &clock_,
                                              .watcher = &watcher_,
                                              .claims = &claims_});
  }
  std::vector<std::string> Pass(const std::vector<File*>& files) {
    (void)watcher_.Dispatch();
    std::vector<std::string> got;
    for (File* f : files) {
      auto st = f->Poll([&](const TailLine& l) {
        got.push_back(std::string(l.input) + ": " + std::string(l.text));
      });
      EXPECT_TRUE(st) << st.error().message();
    }
    return got;
  }
  void Append(const std::string& name, std::string_view text) const {
    std::ofstream(dir_.File(name), std::ios::app | std::ios::binary) << text;
  }

  testutil::TempDir dir_;
  clock::FakeClock clock_;
  Watcher watcher_;
  Claims claims_;
};

// Every name of one file gives its lines once, whichever name is polled
// first; the others say which follower reads it. When that follower goes,
// another name takes the file over from where it stands: nothing is read
// twice, nothing written afterwards is missed.
TEST_F(Claimed, OneFileIsReadOnceWhateverNamesReachIt) {
  struct Case {
    const char* name;
    std::function<int(const char*, const char*)> make;  // makes the second name
    bool second_first;                                   // the second name is polled first
  };
  const Case cases[] = {
      {"a symbolic link beside it", ::symlink, false},
      {"a symbolic link polled first", ::symlink, true},
      {"a hard link in another directory", ::link, false},
      {"a hard link polled first", ::link, true},
  };
  dir_.MakeDir("site");
  dir_.MakeDir("other");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir_.File("site/access.log").c_str());
    std::remove(dir_.File("other/v1.log").c_str());
    Append("site/access.log", "old\n");
    ASSERT_EQ(c.make(dir_.File("site/access.log").c_str(), dir_.File("other/v1.log").c_str()), 0);
    auto real = Follow("site/access.log");
    auto alias = Follow("other/v1.log");
    File* first = c.second_first ? alias.get() : real.get();
    File* second = c.second_first ? real.get() : alias.get();
    EXPECT_THAT(Pass({first, second}), ElementsAre(first->path() == real->path()
                                                       ? "site/access.log: old"
                                                       : "other/v1.log: old"));
    ASSERT_NE(second->HeldBy(), nullptr);
    EXPECT_EQ(*second->HeldBy(), first->path());
    EXPECT_EQ(first->HeldBy(), nullptr);
    Append("site/access.log", "failed login\n");
    EXPECT_EQ(Pass({first, second}).size(), 1u) << "read once";

    // The reader goes: the other name reads on from the end it reached.
    const std::string left = second->input();
    if (c.second_first) {
      alias.reset();
    } else {
      real.reset();
    }
    EXPECT_THAT(Pass({second}), IsEmpty());
    EXPECT_EQ(second->HeldBy(), nullptr);
    Append("site/access.log", "next\n");
    EXPECT_THAT(Pass({second}), ElementsAre(left + ": next"));
  }
}

// A rotation under a hard link elsewhere: the follower of the name reads
// the new file, and the hard link, which keeps the old file, takes that
// over once the rotated-away file's grace ends, reading only what is
// written to it afterwards.
TEST_F(Claimed, HardLinkKeepsTheRotatedFileWithoutReadingItAgain) {
  dir_.MakeDir("logs");
  dir_.MakeDir("elsewhere");
  Append("logs/app.log", "a\n");
  ASSERT_EQ(::link(dir_.File("logs/app.log").c_str(), dir_.File("elsewhere/app.log").c_str()),
            0);
  auto app = Follow("logs/app.log");
  auto linked = Follow("elsewhere/app.log");
  EXPECT_THAT(Pass({app.get(), linked.get()}), ElementsAre("logs/app.log: a"));
  ASSERT_EQ(std::rename(dir_.File("logs/app.log").c_str(), dir_.File("logs/app.log.1").c_str()),
            0);
  Append("logs/app.log", "fresh\n");
  EXPECT_THAT(Pass({app.get(), linked.get()}), ElementsAre("logs/app.log: fresh"));
  clock_.Advance(kRotationGraceNanos);
  EXPECT_THAT(Pass({app.get(), linked.get()}), IsEmpty());  // the grace ends: let go
  EXPECT_THAT(Pass({app.get(), linked.get()}), IsEmpty()) << "the old file is not read again";
  Append("elsewhere/app.log", "late\n");
  EXPECT_THAT(Pass({app.get(), linked.get()}), ElementsAre("elsewhere/app.log: late"));
  Append("logs/app.log", "new\n");
  EXPECT_THAT(Pass({app.get(), linked.get()}), ElementsAre("logs/app.log: new"));
}

}  // namespace
}  // namespace korvantile::tail
