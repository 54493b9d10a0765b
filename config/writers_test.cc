/*
 * Runs both checks against real files in temporary directories, giving some of them to the user
 * nobody or opening their mode to make them writable by others. Changing owners takes root, so
 * each test first calls FindNobody and skips itself when that gives nothing. The expected texts
 * are built from the temporary paths, which differ from run to run.
 */
#include "config/writers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/temp_dir.h"

namespace korvantile::config {
namespace {

using testutil::TempDir;

// An ordinary user's ids, for files given away.
struct Nobody {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Gives nothing unless the process runs as root and the system has a user called nobody. The ids
// are copied out because getpwnam returns a pointer to storage that a later call may overwrite.
std::optional<Nobody> FindNobody() {
  if (::geteuid() != 0) return std::nullopt;
  const struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return Nobody{pw->pw_uid, pw->pw_gid};
}

// agent.yaml that another user can change may keep the agent's log only in
// its log directory; one root alone can change names any file.
TEST(RootWriteFaults, ALogFileAnotherUserCanSteerIsRefused) {
  const std::optional<Nobody> nobody = FindNobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  // Who can change agent.yaml: root alone, nobody as the file's owner, nobody as the owner of its
  // directory, or everyone through the file's mode.
  enum class Owner { kRoot, kFileTheirs, kDirTheirs, kFileOpen };
  struct Case {
    const char* name;
    Owner owner;
    std::string log_file;
    std::string fault;  // "" for none; else what the fault says after its file and line
  };
  const std::string kOutside = "/etc/profile.d/k.sh";
  // CONF stands for the temporary configuration directory, whose path is known only once the case
  // runs. A fault may be given in part, as it is searched for inside the message.
  const Case cases[] = {
      {"root's own", Owner::kRoot, kOutside, ""},
      {"theirs, in the log directory", Owner::kFileTheirs, "/var/log/korvantile/agent.log", ""},
      {"theirs, no log file", Owner::kFileTheirs, "", ""},
      {"theirs, outside", Owner::kFileTheirs, kOutside,
       "log_file \"/etc/profile.d/k.sh\" lies outside /var/log/korvantile while nobody can write "
       "CONF/agent.yaml — a configuration another user can change keeps the agent's log in "
       "/var/log/korvantile"},
      {"theirs, climbing out", Owner::kFileTheirs, "/var/log/korvantile/../../../etc/x",
       "log_file \"/var/log/korvantile/../../../etc/x\" lies outside"},
      {"their directory", Owner::kDirTheirs, kOutside, "while nobody can write CONF — "},
      {"every user's file", Owner::kFileOpen, kOutside,
       "while every local user can write CONF/agent.yaml"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that an owner or mode set by one does not carry over to
    // the next.
    TempDir dir;
    dir.Write("conf/agent.yaml", "");
    const std::string conf = dir.File("conf");
    const std::string yaml = dir.File("conf/agent.yaml");
    switch (c.owner) {
      case Owner::kRoot:
        break;
      case Owner::kFileTheirs:
        ASSERT_EQ(::chown(yaml.c_str(), nobody->uid, nobody->gid), 0);
        break;
      case Owner::kDirTheirs:
        // The file itself stays root's; owning the directory is enough to replace it, which is why
        // the expected fault names CONF and not CONF/agent.yaml.
        ASSERT_EQ(::chown(conf.c_str(), nobody->uid, nobody->gid), 0);
        break;
      case Owner::kFileOpen:
        ASSERT_EQ(::chmod(yaml.c_str(), 0666), 0);
        break;
    }
    Config cfg;
    // Set by hand, as no configuration is loaded here: the fault must carry this file and line
    // back unchanged.
    cfg.agent.file = yaml;
    cfg.agent.line = 1;
    cfg.agent.log_file = c.log_file;
    const Errors faults = RootWriteFaults(cfg);
    if (c.fault.empty()) {
      EXPECT_TRUE(faults.empty()) << c.name << ": " << faults.Text();
      continue;
    }
    // Stops the test here on a wrong count, since the lines below index the first fault.
    ASSERT_EQ(faults.size(), 1u) << c.name;
    EXPECT_EQ(faults.list[0].file, yaml) << c.name;
    EXPECT_EQ(faults.list[0].line, 1) << c.name;
    std::string want = c.fault;
    // Each round searches again from the start of the text, so the loop ends only because the
    // directory's path does not itself contain CONF.
    for (size_t at; (at = want.find("CONF")) != std::string::npos;) want.replace(at, 4, conf);
    EXPECT_NE(faults.list[0].msg.find(want), std::string::npos)
        << c.name << ": " << faults.list[0].msg;
  }
}

// Each file input whose lines an ordinary user can write is named once,
// with its first such file, who and how many; root's files, journal units
// and attribution logs are not.
TEST(WritableInputs, EachInputAnotherUserCanWriteIsNamedOnce) {
  const std::optional<Nobody> nobody = FindNobody();
  if (!nobody) GTEST_SKIP() << "needs root and the user nobody";
  TempDir dir;
  dir.Write("root/auth.log", "");
  dir.Write("sites/a/access.log", "");
  dir.Write("sites/b/access.log", "");
  dir.Write("sites/c/access.log", "");
  // Creates the directory home for the missing.log input below; missing.log itself is never
  // written.
  dir.Write("home/site.log", "");
  dir.Write("ports/access.log", "");
  // sites/b stays root's, so two of the three site logs count. For home and ports the directory
  // changes hands, not the file in it.
  for (const char* theirs : {"sites/a/access.log", "sites/c/access.log", "home", "ports"}) {
    ASSERT_EQ(::chown(dir.File(theirs).c_str(), nobody->uid, nobody->gid), 0) << theirs;
  }
  Config cfg;
  auto input = [](std::string path, std::string unit, std::string attribution) {
    LogInput in;
    // An attribution log gets no category; the other inputs all use http.
    in.category = attribution.empty() ? "http" : "";
    in.path = std::move(path);
    in.unit = std::move(unit);
    in.attribution = std::move(attribution);
    return in;
  };
  // In order: root's own file, a pattern matching three sites, a file that does not exist in a
  // directory nobody owns, a journal unit, and an attribution log in such a directory. Only the
  // second and third should be reported, in that order.
  cfg.agent.log_inputs = {
      input(dir.File("root/auth.log"), "", ""),
      input(dir.File("sites/{target}/access.log"), "", ""),
      input(dir.File("home/missing.log"), "", ""),
      input("", "ssh.service", ""),
      input(dir.File("ports/access.log"), "", "$remote_addr $remote_port"),
  };
  const std::vector<WritableInput> found = WritableInputs(cfg);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].input, dir.File("sites/{target}/access.log"));
  // Sites a and c both qualify; a comes first and so supplies the path.
  EXPECT_EQ(found[0].writer.path, dir.File("sites/a/access.log"));
  EXPECT_EQ(found[0].writer.who, "nobody");
  EXPECT_EQ(found[0].files, 2);
  EXPECT_EQ(WritableInputText(found[0]),
            "log input " + dir.File("sites/{target}/access.log") + ": " +
                dir.File("sites/a/access.log") +
                " can be written by nobody — that user can write lines that ban any address (2 of "
                "its files)");
  EXPECT_EQ(found[1].input, dir.File("home/missing.log"));
  // With the file absent, the directory on its way is what nobody can change, so the directory is
  // named, and the input still counts one file.
  EXPECT_EQ(found[1].writer.path, dir.File("home"));
  EXPECT_EQ(found[1].files, 1);
  EXPECT_EQ(WritableInputText(found[1]),
            "log input " + dir.File("home/missing.log") + ": " + dir.File("home") +
                " can be written by nobody — that user can write lines that ban any address");
}

}  // namespace
}  // namespace korvantile::config
