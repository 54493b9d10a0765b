#include "internal/file/writers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace korvantile::file {
namespace {

using testutil::TempDir;

// A tree as root, with what an ordinary user (nobody) and a service
// account (uid 100) own or may write: who can change each path, for the
// purposes that trust root alone and root with the service accounts.
TEST(Writers, WhoCanChangeAPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t user = nobody->pw_uid;
  const gid_t group = nobody->pw_gid;
  constexpr uid_t kService = 100;
  TempDir dir;
  auto own = [&](const std::string& rel, uid_t uid, gid_t gid, mode_t mode) {
    const std::string p = dir.File(rel);
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  dir.Write("root/log", "");
  dir.Write("home/log", "");           // home: nobody's directory
  dir.Write("root/theirs.log", "");    // a file nobody owns
  dir.Write("root/open.log", "");      // a file every user may write
  dir.Write("grouped/log", "");        // a directory nogroup may write
  dir.Write("sticky/root.log", "");    // 1777, root's file in it
  dir.Write("sticky/theirs.log", "");  // 1777, nobody's file in it
  dir.Write("service/log", "");        // a service account's directory
  own("home", user, group, 0755);
  own("root/theirs.log", user, group, 0644);
  own("root/open.log", 0, 0, 0666);
  own("grouped", 0, group, 0775);
  own("sticky", 0, 0, 01777);
  own("sticky/theirs.log", user, group, 0644);
  own("service", kService, kService, 0755);
  // Links: one root made to nobody's directory, one nobody could have put
  // in their own, one relative that climbs back into root's.
  ASSERT_EQ(::symlink(dir.File("home").c_str(), dir.File("root/to-home").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("root").c_str(), dir.File("home/to-root").c_str()), 0);
  ASSERT_EQ(::symlink("../root", dir.File("root/again").c_str()), 0);

  struct Case {
    std::string path;
    Trust trust;
    std::optional<std::string> at;  // the entry at fault; nullopt: nobody else
    std::string who;                // "" when not checked
  };
  const Case cases[] = {
      {"root/log", kRootOnly, std::nullopt, ""},
      {"root/missing/deeper.log", kRootOnly, std::nullopt, ""},
      {"root/theirs.log", kServiceAccounts, "root/theirs.log", "nobody"},
      {"root/open.log", kServiceAccounts, "root/open.log", "every local user"},
      {"home/log", kServiceAccounts, "home", "nobody"},
      {"home/missing.log", kServiceAccounts, "home", "nobody"},
      {"grouped/log", kServiceAccounts, "grouped", ""},
      {"sticky/root.log", kRootOnly, std::nullopt, ""},
      {"sticky/theirs.log", kServiceAccounts, "sticky/theirs.log", "nobody"},
      {"service/log", kServiceAccounts, std::nullopt, ""},
      {"service/log", kRootOnly, "service", ""},
      {"root/to-home/log", kServiceAccounts, "home", "nobody"},
      {"home/to-root/log", kServiceAccounts, "home", "nobody"},
      {"root/again/again/log", kRootOnly, std::nullopt, ""},
  };
  WriterCache root_cache(kRootOnly);
  WriterCache service_cache(kServiceAccounts);
  for (const Case& c : cases) {
    const std::string path = dir.File(c.path);
    WriterCache& cache = c.trust.first_untrusted == 1 ? root_cache : service_cache;
    for (const std::optional<Writer>& got : {FirstWriter(path, c.trust), cache.Of(path)}) {
      if (!c.at) {
        EXPECT_FALSE(got.has_value()) << c.path << ": " << got->path << " by " << got->who;
        continue;
      }
      ASSERT_TRUE(got.has_value()) << c.path;
      EXPECT_EQ(got->path, dir.File(*c.at)) << c.path;
      if (!c.who.empty()) {
        EXPECT_EQ(got->who, c.who) << c.path;
      }
    }
  }
}

}  // namespace
}  // namespace korvantile::file
